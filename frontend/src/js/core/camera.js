// The one webcam stream of the main page, shared by its users (one-shot frames for a camera
// look, the chat page's live camera, finger drag) with a reference count, so the device is
// opened once and closed, with its privacy light, as soon as nobody holds it. Camera failures
// become sentences a user can act on. Frames leave this module only as single JPEG data URLs.

const SETTLE_MS = 400;
const MAX_WIDTH = 1280;
const QUALITY = 0.72;

let stream = null;
let video = null;
let refs = 0;
let opening = null;

// A failure of getUserMedia as a sentence for the user (other errors unchanged).
export function cameraError(err) {
  const name = err?.name ?? '';
  const msg = String(err?.message ?? err ?? '');
  if (['NotAllowedError', 'SecurityError'].includes(name) || /permission|denied|blocked/i.test(msg)) {
    return new Error('Camera access is blocked. Allow camera for Ardun in your desktop\'s privacy settings (Settings → Privacy → Camera), then try again.');
  }
  if (['NotFoundError', 'OverconstrainedError'].includes(name) || /no.*camera|not found/i.test(msg)) {
    return new Error('No camera found. Plug in a webcam and try again.');
  }
  if (['NotReadableError', 'TrackStartError'].includes(name)) {
    return new Error('The camera is busy in another app. Close it and try again.');
  }
  return err instanceof Error ? err : new Error(msg);
}

const live = () => Boolean(stream) && stream.getVideoTracks().length > 0 &&
  stream.getVideoTracks().every((t) => t.readyState === 'live');

function stopStream() {
  for (const t of stream?.getTracks() ?? []) t.stop();
  if (video) {
    video.srcObject = null;
    video.remove();
  }
  stream = null;
  video = null;
}

async function open() {
  if (live()) return video;
  if (stream) stopStream(); // unplugged or taken by another program: open anew
  const md = globalThis.navigator?.mediaDevices;
  if (!md?.getUserMedia) throw new Error('Camera not available in this window');
  let s;
  try {
    s = await md.getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false });
  } catch (err) {
    throw cameraError(err);
  }
  const v = document.createElement('video');
  v.muted = true;
  v.playsInline = true;
  v.setAttribute('playsinline', '');
  v.srcObject = s;
  stream = s;
  video = v;
  await v.play();
  // Auto-exposure and white balance need a moment before the first frame is worth sending.
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  return v;
}

// Opens the shared camera, or joins it; one reference per call. Balance with releaseCamera.
export async function acquireCamera() {
  if (!opening) opening = open().finally(() => { opening = null; });
  try {
    const v = await opening;
    refs++;
    return v;
  } catch (err) {
    closeCamera();
    throw err;
  }
}

// Drops one reference (never below 0); the last one closes the camera.
export function releaseCamera() {
  refs = Math.max(0, refs - 1);
  if (refs === 0) stopStream();
}

// The current frame of `v` as a JPEG data URL, at most 1280 pixels wide.
export function grabFrame(v = video) {
  let w = v?.videoWidth || 1280;
  let hgt = v?.videoHeight || 720;
  if (w > MAX_WIDTH) {
    hgt = (hgt * MAX_WIDTH) / w;
    w = MAX_WIDTH;
  }
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(2, Math.round(w));
  canvas.height = Math.max(2, Math.round(hgt));
  canvas.getContext('2d').drawImage(v, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/jpeg', QUALITY);
}

// One frame for a camera look: the camera stays open only when someone else holds it.
export async function captureFrame() {
  const v = await acquireCamera();
  try {
    return grabFrame(v);
  } finally {
    releaseCamera();
  }
}

export const cameraOn = () => Boolean(stream);

// Stops every track and forgets every reference.
export function closeCamera() {
  refs = 0;
  stopStream();
}

// The number of references held (for the settings and tests).
export const cameraRefs = () => refs;

// Push-to-talk's pure decisions: when a recording has heard the user and when the user has
// finished (a noise floor learned at the start, a threshold above it, runs of loud and quiet
// ticks), the recording format, and the Base64 form of the recorded bytes. No DOM, no bridge
// calls, no events.

export const TICK_MS = 80;
export const LEARN_MS = 320;
export const QUIET_STOP_MS = 1200;
export const SILENT_STOP_MS = 7000;
export const MIN_BLOB_BYTES = 1200;

// A detector fed one rms value per tick: tick(rms) → {stop}; `threshold` and `heard` read its
// state.
export function createVoiceDetector() {
  let elapsed = 0;
  let learned = 0;
  let floor = 0;
  let threshold = 0.02;
  let run = 0;
  let quiet = 0;
  let heard = false;
  return {
    tick(rms) {
      const r = Number(rms) || 0;
      elapsed += TICK_MS;
      if (elapsed <= LEARN_MS) {
        learned++;
        floor += (r - floor) / learned;
        threshold = Math.min(0.12, Math.max(0.02, 2.6 * floor + 0.008));
        return { stop: false };
      }
      if (r > threshold) {
        run++;
        quiet = 0;
        if (run >= 2) heard = true;
      } else {
        run = 0;
        if (heard) quiet += TICK_MS;
      }
      return { stop: heard ? quiet >= QUIET_STOP_MS : elapsed >= SILENT_STOP_MS };
    },
    get threshold() {
      return threshold;
    },
    get heard() {
      return heard;
    },
  };
}

// The recording format: opus in WebM, else MP4, else the recorder's own ("").
export function recordingType(isSupported) {
  const ok = (t) => {
    try {
      return Boolean(isSupported?.(t));
    } catch {
      return false;
    }
  };
  if (ok('audio/webm;codecs=opus')) return 'audio/webm;codecs=opus';
  if (ok('audio/mp4')) return 'audio/mp4';
  return '';
}

// The MIME type without its parameters.
export function baseType(type) {
  return String(type ?? '').split(';')[0].trim();
}

// Standard Base64 of the bytes, built in slices so a long recording never overflows the
// argument list of String.fromCharCode.
export function toBase64(bytes, slice = 32768) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += slice) bin += String.fromCharCode(...bytes.subarray(i, i + slice));
  return btoa(bin);
}

// Whether the native listener takes the request: whenever the back end's recogniser runs
// (`running`: what its latest status said, else the start-up record's flag).
export function useNativeListener(init, running = null) {
  return Boolean(init?.wakeSupported && (running ?? init?.voiceRunning));
}

// What a listener event says about the recogniser running: true, false, or null (nothing).
export function listenerRunning(ev) {
  if (ev?.type === 'status') return ev.text !== 'stopped';
  if (ev?.type === 'error' && String(ev.text ?? '').startsWith('voice listener stopped')) return false;
  return null;
}

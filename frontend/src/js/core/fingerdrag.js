// Finger drag: the real mouse pointer driven by a hand in front of the webcam. The hand
// landmarker (MediaPipe Hands, bundled in vendor/hands and run offline) reads the shared camera
// stream about 35 times a second; fingerdrag_logic.js turns the landmarks into pointer commands,
// which go to the back end's HandControl without waiting. A status pill in the corner shows the
// gesture. Only these commands leave the page, never a frame.
// Bridge calls: HandControl, HandRelease.

import { call } from './bridge.js';
import { h, toast } from '../kit/dom.js';
import { acquireCamera, releaseCamera } from './camera.js';
import { PILL, newState, resetPosition, resetScroll, step, refusalStop } from './fingerdrag_logic.js';

const FRAME_MS = 28;
// Resolved against the page's address (index.html at the asset root), not this module's folder.
const VENDOR = 'vendor/hands/';

let running = false;
let starting = false; // a start that was not cancelled is loading
let settled = Promise.resolve(); // resolves once the latest start is done with the camera and model
let gen = 0;
let video = null;
let landmarker = null;
let camRefs = 0;
let raf = 0;
let pill = null;
let st = newState();
let lastDetect = 0;
let endedOff = null;

// ---- the hand landmarker

let hands = null; // the Hands class once its script has loaded
let results = 0; // detections MediaPipe has finished

// How many detections the bundled landmarker has finished: a page test tells a model that runs
// from one whose every detection fails (a failed detection only drops its frame).
export const handResults = () => results;

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error('the hand model is missing from this installation'));
    document.head.append(s);
  });
}

// MediaPipe Hands from the page's own assets: one hand, confidences 0.5 (or the library's
// defaults on the plain retry). Its detections arrive through a callback; `detect` waits for it.
async function mediapipeLandmarker({ gpu }) {
  if (!hands) {
    await loadScript(VENDOR + 'hands.js');
    hands = globalThis.Hands;
    if (!hands) throw new Error('the hand model did not load');
  }
  const model = new hands({ locateFile: (f) => VENDOR + f });
  model.setOptions(gpu
    ? { maxNumHands: 1, modelComplexity: 0, minDetectionConfidence: 0.5, minTrackingConfidence: 0.5, selfieMode: false }
    : { maxNumHands: 1, modelComplexity: 0 });
  let last = null;
  model.onResults((r) => {
    results++;
    last = r?.multiHandLandmarks?.[0] ?? null;
  });
  await model.initialize();
  return {
    async detect(v) {
      last = null;
      await model.send({ image: v });
      return last;
    },
    close: () => model.close?.(),
  };
}

let makeLandmarker = mediapipeLandmarker;

// Replaces the hand landmarker: `factory({gpu})` resolves to {detect(video) → landmarks | null,
// close()}. The default is MediaPipe Hands.
export function useLandmarker(factory) {
  makeLandmarker = factory ?? mediapipeLandmarker;
}

// ---- the status pill

function showPill(kind) {
  if (!pill) return;
  const on = kind !== 'none' && kind !== 'pause';
  pill.dot.classList.toggle('on', on);
  pill.dot.classList.toggle('off', !on);
  pill.dot.style.background = on ? 'var(--ok,#3ecf8e)' : 'var(--muted,#888)';
  pill.label.textContent = PILL[kind] ?? kind;
  pill.el.dataset.gesture = kind;
}

function makePill() {
  document.getElementById('hand-hud')?.remove();
  const dot = h('span', { class: 'hud-dot off' });
  dot.style.cssText = 'width:8px;height:8px;border-radius:50%;background:var(--muted,#888)';
  const label = h('span', { class: 'hud-label' });
  const close = h('button', { type: 'button', class: 'hud-close', title: 'Stop finger drag', 'aria-label': 'Stop finger drag', onclick: () => stopFingerDrag() }, '✕');
  close.style.cssText = 'border:0;background:none;color:inherit;cursor:pointer;font:inherit;padding:0 2px';
  const el = h('div', { id: 'hand-hud', class: 'hand-hud', role: 'status' }, dot, label, close);
  el.style.cssText = 'position:fixed;right:16px;bottom:16px;z-index:9000;display:flex;align-items:center;gap:8px;' +
    'padding:6px 12px;border-radius:999px;font-size:13px;background:var(--card-solid,#fff);color:var(--text,#1d1b2e);' +
    'box-shadow:0 4px 16px rgba(0,0,0,.18);border:1px solid var(--line,rgba(0,0,0,.08))';
  document.body.append(el);
  pill = { el, dot, label };
  showPill('starting');
}

// ---- commands to the back end

function send(action, a = 0, b = 0) {
  call('HandControl', action, a, b).catch((err) => {
    if (!running) return;
    const why = refusalStop(err?.message ?? err);
    if (!why) return;
    stopFingerDrag();
    toast(why, { title: 'Finger drag', error: true });
  });
}

function releaseDrag() {
  if (st.dragging) {
    st.dragging = false;
    call('HandRelease').catch(() => {});
  }
}

// ---- start and stop

// Starts tracking; fails with a sentence for the user. A call while running or starting does nothing;
// a start cancelled by stopFingerDrag ends quietly without touching what a later start set up.
export async function startFingerDrag() {
  if (running || starting) return;
  const mine = ++gen;
  starting = true;
  makePill();
  st = newState();
  // A cancelled start may still be loading: this one waits until it has let go of the camera and
  // the model, so two starts never load at once or release each other's camera.
  const before = settled;
  /** @type {(v?: any) => void} */
  let done;
  settled = new Promise((resolve) => { done = resolve; });
  try {
    await before;
    if (mine !== gen) return;
    await open(mine, true).catch(async (err) => {
      if (mine !== gen || !/gpu/i.test(String(err?.message ?? err))) throw err;
      return open(mine, false);
    });
  } catch (err) {
    if (mine !== gen) return;
    starting = false;
    cleanup();
    throw new Error('Hand tracking could not start: ' + (err?.message ?? err));
  } finally {
    done();
  }
  // Cancelled while loading: stopFingerDrag has already cleaned up.
  if (mine !== gen) return;
  starting = false;
  running = true;
  st = newState();
  resetPosition(st);
  const track = video?.srcObject?.getVideoTracks?.()[0];
  if (track) {
    const onEnded = () => {
      if (!running) return;
      stopFingerDrag();
      toast('Camera disconnected — finger drag stopped', { title: 'Finger drag', error: true });
    };
    track.addEventListener('ended', onEnded);
    endedOff = () => track.removeEventListener('ended', onEnded);
  }
  showPill('none');
  raf = requestAnimationFrame(loop);
}

// The camera and the landmarker, in parallel. A camera reference arriving after the start was
// cancelled (or failed) is released at once and not counted.
async function open(mine, gpu) {
  let failed = false;
  const cam = acquireCamera().then((v) => {
    if (mine !== gen || failed) {
      releaseCamera();
      return null;
    }
    camRefs++;
    video = v;
    return v;
  });
  const lm = makeLandmarker({ gpu });
  try {
    const [, made] = await Promise.all([cam, lm]);
    if (mine !== gen) {
      made?.close?.();
      return;
    }
    landmarker = made;
  } catch (err) {
    failed = true;
    lm.then((m) => m?.close?.()).catch(() => {});
    await cam.catch(() => {});
    dropResources();
    throw err;
  }
}

// Closes the landmarker and releases exactly the camera references this module holds.
function dropResources() {
  try {
    landmarker?.close?.();
  } catch { /* already closed */ }
  landmarker = null;
  for (; camRefs > 0; camRefs--) releaseCamera();
  video = null;
}

// Stops tracking, or cancels a start still loading.
export function stopFingerDrag() {
  gen++;
  if (running || pill || starting) cleanup();
  starting = false;
}

function cleanup() {
  running = false;
  if (raf) cancelAnimationFrame(raf);
  raf = 0;
  releaseDrag();
  endedOff?.();
  endedOff = null;
  dropResources();
  pill?.el.remove();
  pill = null;
  st = newState();
}

export const fingerActive = () => running;
export const active = fingerActive;

// ---- the frame loop

let busy = false;

async function loop() {
  if (!running) return;
  raf = requestAnimationFrame(loop);
  const now = performance.now();
  if (busy || now - lastDetect < FRAME_MS || !video || video.readyState < 2) return;
  lastDetect = now;
  busy = true;
  let lm;
  try {
    lm = await landmarker.detect(video, Math.round(now));
  } catch {
    return; // a failed detection drops this frame only
  } finally {
    busy = false;
  }
  if (!running) return;
  for (const [action, a, b] of step(st, lm, now)) send(action, a, b);
  showPill(st.pill);
}

// Hidden or minimised, animation frames pause: let go of a held drag and forget the scroll;
// shown again, start from where the hand is (no cursor jump).
document.addEventListener('visibilitychange', () => {
  if (!running) return;
  if (document.hidden) {
    releaseDrag();
    resetScroll(st);
  } else {
    resetPosition(st);
    showPill('none');
  }
});

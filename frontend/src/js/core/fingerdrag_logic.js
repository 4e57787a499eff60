// Reading hand gestures from the 21 hand landmarks (normalised 0..1 camera coordinates) and
// turning them into pointer commands: point to move, pinch to press and drag, two fingers
// up/down to scroll, open palm or fist to pause. Pure: the finger-drag module feeds it one
// detection at a time and sends the commands it returns. No DOM, no back end.

export const WRIST = 0, THUMB_TIP = 4, INDEX_PIP = 6, INDEX_TIP = 8, MIDDLE_MCP = 9,
  MIDDLE_PIP = 10, MIDDLE_TIP = 12, RING_PIP = 14, RING_TIP = 16, PINKY_PIP = 18, PINKY_TIP = 20;

// Frames without a hand after which a held drag is released.
export const LOST_FRAMES = 12;
const PINCH_ON = 0.45;
const PINCH_OFF = 0.62;
const PINCH_FRAMES = 2;
const SCROLL_GAIN = 55;
const SCROLL_MAX = 20;
const MOVE_EPS = 0.002;

export const PILL = Object.freeze({
  point: 'Point to move',
  pinch: 'Dragging — release to drop',
  scroll: 'Scroll mode',
  pause: 'Paused',
  none: 'Show your hand ☝',
  starting: 'Starting camera…',
});

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const clamp01 = (v) => Math.min(1, Math.max(0, v));

// Whether a finger is stretched out: its tip is clearly further from the wrist than its middle joint.
function out(lm, tip, pip) {
  return dist(lm[tip], lm[WRIST]) > 1.12 * dist(lm[pip], lm[WRIST]);
}

// 'scroll' | 'pause' | 'point' for one hand.
export function gesture(lm) {
  const index = out(lm, INDEX_TIP, INDEX_PIP);
  const middle = out(lm, MIDDLE_TIP, MIDDLE_PIP);
  const ring = out(lm, RING_TIP, RING_PIP);
  const pinky = out(lm, PINKY_TIP, PINKY_PIP);
  if (index && middle && !ring && !pinky) return 'scroll';
  const all = index && middle && ring && pinky;
  const none = !index && !middle && !ring && !pinky;
  if (all || none) return 'pause';
  return index ? 'point' : 'pause';
}

// Thumb-to-index distance relative to the hand's size.
export function pinchRatio(lm) {
  return dist(lm[THUMB_TIP], lm[INDEX_TIP]) / Math.max(0.02, dist(lm[WRIST], lm[MIDDLE_MCP]));
}

// The screen position (0..1) the index fingertip points at: mirrored, and stretched so that the
// camera's 0..0.80 across and 0.10..0.90 down cover the whole screen.
export function target(tip) {
  return { x: clamp01((0.8 - tip.x) / 0.8), y: clamp01((tip.y - 0.1) / 0.8) };
}

// A fresh tracking state.
export function newState() {
  return {
    dragging: false, pinch: false, pinchFrames: 0, scrolling: false, acc: 0, wristY: null,
    lost: 0, last: { x: -1, y: -1 }, smooth: null, pill: 'none',
  };
}

// Forgets where the pointer was (after the window was hidden): no jump when tracking resumes.
export function resetPosition(st) {
  st.smooth = null;
  st.last = { x: -1, y: -1 };
}

// Clears the scroll memory (window hidden, or the hand went away).
export function resetScroll(st) {
  st.scrolling = false;
  st.acc = 0;
  st.wristY = null;
}

// Adaptive smoothing: quick moves follow at once, slow ones stay steady.
function smoothTo(st, t, now) {
  if (!st.smooth) {
    st.smooth = { x: t.x, y: t.y, t: now };
    return st.smooth;
  }
  const dt = Math.max(8, now - st.smooth.t) / 1000;
  const speed = Math.hypot(t.x - st.smooth.x, t.y - st.smooth.y) / dt;
  const alpha = Math.min(1, 0.4 + 0.1 * speed);
  st.smooth = { x: st.smooth.x + alpha * (t.x - st.smooth.x), y: st.smooth.y + alpha * (t.y - st.smooth.y), t: now };
  return st.smooth;
}

function release(st, cmds) {
  if (st.dragging) {
    st.dragging = false;
    cmds.push(['up', 0, 0]);
  }
}

// One detection: `lm` the landmarks of the hand (null without a hand), `now` in ms. Returns the
// commands to send, each [action, a, b], and updates `st` (including st.pill).
export function step(st, lm, now) {
  const cmds = [];
  if (!lm) {
    st.lost++;
    if (st.lost === LOST_FRAMES) release(st, cmds);
    if (st.lost >= LOST_FRAMES) {
      resetScroll(st);
      st.pill = 'none';
    }
    return cmds;
  }
  st.lost = 0;
  const g = gesture(lm);

  // The pinch changes only after two frames in a row want it; the thresholds differ for on
  // and off, so a ratio wandering between them never toggles it.
  const ratio = pinchRatio(lm);
  const wants = st.pinch ? ratio < PINCH_OFF : ratio < PINCH_ON;
  if (wants === st.pinch) st.pinchFrames = 0;
  else if (++st.pinchFrames >= PINCH_FRAMES) {
    st.pinch = wants;
    st.pinchFrames = 0;
  }

  if (g === 'scroll') {
    release(st, cmds);
    st.scrolling = true;
    const y = lm[WRIST].y;
    if (st.wristY !== null) {
      st.acc += (st.wristY - y) * SCROLL_GAIN;
      const n = Math.trunc(st.acc);
      if (n !== 0) {
        st.acc -= n;
        cmds.push(['scroll', Math.max(-SCROLL_MAX, Math.min(SCROLL_MAX, n)), 0]);
      }
    }
    st.wristY = y;
    st.pill = 'scroll';
    return cmds;
  }
  st.scrolling = false;
  st.wristY = null;
  if (g === 'pause') {
    release(st, cmds);
    st.pill = 'pause';
    return cmds;
  }

  const p = smoothTo(st, target(lm[INDEX_TIP]), now);
  if (st.pinch && !st.dragging) {
    st.dragging = true;
    cmds.push(['down', 0, 0]);
  } else if (!st.pinch) {
    release(st, cmds);
  }
  const x = Math.round(p.x * 1000) / 1000;
  const y = Math.round(p.y * 1000) / 1000;
  if (st.dragging || Math.abs(x - st.last.x) > MOVE_EPS || Math.abs(y - st.last.y) > MOVE_EPS) {
    cmds.push(['move', x, y]);
    st.last = { x, y };
  }
  st.pill = st.dragging ? 'pinch' : 'point';
  return cmds;
}

// What a refusal of the back end means for tracking: a toast text to stop with, or null to go on.
export function refusalStop(message) {
  const m = String(message ?? '');
  if (m.includes('turned off')) return 'Finger drag was turned off';
  if (/locked/i.test(m)) return 'Finger drag stopped — Ardun is locked';
  return null;
}

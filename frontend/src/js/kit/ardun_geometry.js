// The character's maths: moods and options, canvas sizing, motion, eye tracking, blinking and
// the body outlines, all in the 288 × 272 design space whose visible area runs from x = −24 and
// y = −16. Pure: no DOM, no bridge calls, no events; `ardun` draws with it.

import { isHex } from './colour.js';

export const MOODS = Object.freeze([
  'idle', 'happy', 'excited', 'listening', 'thinking', 'speaking', 'sleeping', 'love',
  'surprised', 'worried', 'annoyed', 'dizzy',
]);
export const SHAPES = Object.freeze(['squircle', 'circle', 'blob', 'star', 'heart']);
export const OUTFITS = Object.freeze([
  'none', 'bow', 'hat', 'glasses', 'headphones', 'crown', 'scarf',
]);

export const DEFAULTS = Object.freeze({
  color: '#FFB5D3',
  shape: 'squircle',
  outfit: 'none',
  energy: 0.7,
  size: 200,
  track: true,
});

export const DESIGN_W = 288;
export const DESIGN_H = 272;
export const ORIGIN_X = -24; // left edge of the visible area
export const ORIGIN_Y = -16; // top edge of the visible area
export const CENTRE = Object.freeze({ x: 120, y: 132 });
export const INK = '#2A2140';
export const BLINK_MS = 140;
export const MAX_PIXEL_RATIO = 2;
export const SMALL_WIDTH = 80; // narrower instances draw at most every SMALL_FRAME_MS
export const SMALL_FRAME_MS = 110;
export const DETACHED_FRAMES = 300; // frames off the page before an instance leaves the loop
// A character at rest (a calm mood, nothing happening) holds still and comes alive only for its
// blinks: two drawings each, eyes shut halfway through the blink and open again at its end, made
// from timers rather than animation frames. Every visible change costs the web view a paint and
// keeps its refresh monitor running for a while, so at rest there are few of them. Something
// happening (a change, a pointer move it follows, speech) has it drawn every frame for STIR_MS.
export const CALM_MOODS = Object.freeze(['idle', 'happy', 'sleeping']);
export const STIR_MS = 1500;
export const MOTION_STEP_MS = 120; // the most the motion clock moves between two drawings

// "sleepy" is another name for sleeping; any other unknown mood shows happy.
export function moodName(mood) {
  if (mood === 'sleepy') return 'sleeping';
  return MOODS.includes(mood) ? mood : 'happy';
}

export const shapeName = (shape) => (SHAPES.includes(shape) ? shape : 'circle');
export const outfitName = (outfit) => (OUTFITS.includes(outfit) ? outfit : 'none');

// Options merged over `base`; members given as undefined keep the base value.
export function mergeOptions(base, patch) {
  const out = { ...base };
  for (const [k, v] of Object.entries(patch ?? {})) if (v !== undefined) out[k] = v;
  return out;
}

// Energy limited to 0..1; a value that is no number at all takes the default.
export function energyOf(e) {
  const n = typeof e === 'number' ? e : Number.NaN;
  return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : DEFAULTS.energy;
}

// The body colour; anything but "#RRGGBB" draws the default (the canvas throws on a bad colour
// stop, which would stop every character of the page).
export const bodyColour = (c) => (isHex(c) ? c : DEFAULTS.color);

// CSS box, backing store and drawing scale of a character `size` CSS pixels wide.
export function canvasMetrics(size, devicePixelRatio) {
  const width = Number.isFinite(size) && size > 0 ? size : DEFAULTS.size;
  const height = Math.round((width * DESIGN_H) / DESIGN_W);
  const dpr = Number.isFinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
  const ratio = Math.min(MAX_PIXEL_RATIO, dpr);
  const backingWidth = Math.max(1, Math.round(width * ratio));
  const backingHeight = Math.max(1, Math.round(height * ratio));
  return { width, height, ratio, backingWidth, backingHeight, scale: backingWidth / DESIGN_W };
}

// The idle motion at frame time t (ms): float, breathing, the excited bounce and the rotation.
export function motion(t, mood, energy) {
  const e = energyOf(energy);
  const speed = 0.6 + 0.9 * e;
  const sleeping = mood === 'sleeping';
  let floatY = Math.sin((t / 1000) * 1.55 * speed) * (3 + 4 * e);
  if (sleeping) floatY *= 0.4;
  const breath = 1 + Math.sin((t / 1000) * 1.2 * speed) * 0.018 * (sleeping ? 1.8 : 1);
  const bounce = mood === 'excited' ? -Math.abs(Math.sin(t / 160)) * 10 * (0.5 + e) : 0;
  let rotation = 0;
  if (mood === 'dizzy') rotation = Math.sin(t / 220) * 0.12;
  else if (mood === 'annoyed') rotation = Math.sin(t / 60) * 0.015;
  else if (mood === 'happy') rotation = Math.sin(t / 900) * 0.03;
  return { floatY, breath, bounce, rotation };
}

// The screen point between the eyes, for a canvas box {left, top, width, height}.
export function eyeAnchor(box) {
  return {
    x: box.left + (box.width * (120 + 24)) / DESIGN_W,
    y: box.top + (box.height * (122 + 16)) / DESIGN_H,
  };
}

// Whether the eyes follow the pointer at all.
export const tracks = (track, mood, pointer) =>
  !!track && !!pointer && mood !== 'sleeping' && mood !== 'dizzy';

// One frame of the look offset: 15 % of the way towards the pointer's direction (at most 6 × 5
// units, full only 400 px away), or 10 % back to the centre when not following.
export function lookStep(look, anchor, pointer, following) {
  if (!following) return { x: look.x * 0.9, y: look.y * 0.9 };
  const dx = pointer.x - anchor.x;
  const dy = pointer.y - anchor.y;
  const d = Math.hypot(dx, dy);
  if (d === 0) return { x: look.x * 0.85, y: look.y * 0.85 };
  const k = Math.min(1, d / 400);
  const tx = (6 * k * dx) / d;
  const ty = (5 * k * dy) / d;
  return { x: look.x + (tx - look.x) * 0.15, y: look.y + (ty - look.y) * 0.15 };
}

// The eye height factor at t for a blink that starts at `start`: 1 when open.
export function blinkFactor(t, start) {
  if (t < start || t >= start + BLINK_MS) return 1;
  return Math.max(0.08, Math.abs(Math.cos(((t - start) / BLINK_MS) * Math.PI)));
}

// When the next blink begins, for a blink seen ended at t; `r` is a random 0..1. A character
// left quiet for LONG_REST_MS (`quietFor`: ms since the last change or followed pointer move)
// blinks as a calm resting one does, every 10 to 20 s, and so asks the web view for fewer paints.
export const LONG_REST_MS = 60000;
export const nextBlink = (t, r, quietFor = 0) =>
  quietFor >= LONG_REST_MS ? t + 10000 + r * 10000 : t + 2200 + r * 3500;

// Whether a character (state `s` as for nextDrawing) is at rest at frame time t.
export function resting(t, s) {
  if (!s.calm || s.level >= 0.01 || s.stirred === null) return false;
  return t - s.stirred >= STIR_MS && !(t - s.pointerAt < STIR_MS);
}

// When a character drawn last at `lastDraw` (frame time, ms) wants its next drawing, seen at
// frame time t: t itself (the next frame) while it is not at rest. `s` holds `stirred` (frame
// time of the last change, or null when the change is not yet seen by a frame), `pointerAt`
// (frame time of the last pointer move it follows), `calm` (whether its mood is a calm one),
// `level`, `eyes` (whether blinks show), `blinkStart` (start of the coming blink) and `small`
// (narrower than SMALL_WIDTH).
export function nextDrawing(t, lastDraw, s) {
  if (!resting(t, s)) return s.small ? lastDraw + SMALL_FRAME_MS : t;
  // Asleep at rest (eyes shut, no blinks) it holds entirely still: nothing to draw until a change.
  if (!s.eyes) return Infinity;
  // The drawing at the blink's end also plans the next blink (a blink missed while the page
  // was busy or hidden is drawn at once).
  const shut = s.blinkStart + BLINK_MS / 2;
  return s.eyes && lastDraw < shut ? shut : s.blinkStart + BLINK_MS;
}

// The arm wave of the mood at t.
export function armWave(t, mood) {
  if (mood === 'excited' || mood === 'happy') return 8 * Math.sin(t / 180);
  if (mood === 'speaking') return 4 * Math.sin(t / 240);
  return 0;
}

// Cheek colour and opacity by mood.
export function cheeks(mood) {
  if (mood === 'annoyed') return { colour: '#FF5F6B', alpha: 0.6 };
  if (mood === 'love' || mood === 'excited') return { colour: '#FF7FAE', alpha: 0.7 };
  return { colour: '#FF7FAE', alpha: 0.45 };
}

// How far the speaking mouth is open at t with the speaking level.
export const mouthOpen = (t, level) =>
  3 + Math.abs(Math.sin(t / 95)) * 7 * (0.5 + level) + 4 * level;

// The speaking level after a pulse: the larger of itself and min(1, level).
export function pulseLevel(current, level) {
  const n = typeof level === 'number' && Number.isFinite(level) ? Math.min(1, level) : 0;
  return Math.max(current, n);
}

// Opacity of the i-th sparkle of a list at t.
export const sparkleAlpha = (t, i) => 0.35 + (0.65 * (Math.sin(t / 300 + 1.7 * i) + 1)) / 2;

// Whether thought bubble i (0, 1, 2) is fully visible at t.
export const bubbleShown = (t, i) => Math.floor(t / 400) % 4 > i - 1;

// Phase 0..1 of the i-th sleeping "z" at t.
export const zPhase = (t, i) => (((t / 2400 + i / 3) % 1) + 1) % 1;

const SQUIRCLE = Object.freeze(
  Array.from({ length: 121 }, (_, i) => {
    const th = (i / 120) * 2 * Math.PI;
    const c = Math.cos(th);
    const s = Math.sin(th);
    const root = (v) => Math.sign(v) * Math.sqrt(Math.abs(v));
    return [120 + 90 * root(c), 134 + 86 * root(s)];
  }),
);

const STAR = Object.freeze(
  Array.from({ length: 10 }, (_, i) => {
    const r = i % 2 ? 66 : 98;
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    return [120 + r * Math.cos(a), 138 + r * Math.sin(a)];
  }),
);

// Superellipse of exponent 4.
export const squirclePoints = () => SQUIRCLE;

// Five points from straight up.
export const starPoints = () => STAR;

// The wobbling blob at `s` seconds: 91 points.
export function blobPoints(s) {
  return Array.from({ length: 91 }, (_, i) => {
    const th = (i / 90) * 2 * Math.PI;
    const r = 86 + 5 * Math.sin(3 * th + 1.3 * s) + 3 * Math.cos(5 * th - s);
    return [120 + r * Math.cos(th), 134 + r * Math.sin(th) * 0.97];
  });
}

// Points of the dizzy spiral at t, relative to the eye.
export function spiralPoints(t) {
  const pts = [];
  for (let a = 0; a <= 5 * Math.PI + 1e-9; a += 0.2) {
    const ang = a + t / 200;
    pts.push([2.2 * a * Math.cos(ang), 2.2 * a * Math.sin(ang)]);
  }
  return pts;
}

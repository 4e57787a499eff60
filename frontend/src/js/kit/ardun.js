// The animated character: a round, glossy creature with a halo, two little arms and a face whose
// eyes follow the pointer, drawn on a canvas in one of twelve moods, six outfits and five shapes.
// Every instance on a page shares one loop: animation frames while any character moves (a change,
// a followed pointer, speech or a lively mood), timers that draw only the blinks (two drawings
// each) while every one of them is at rest in a calm mood (the motion then stands still; after a
// minute of quiet it blinks every 10 to 20 s; asleep it is not drawn at all), nothing while the
// document is hidden. Canvases that stayed off the page for 300 frames are dropped (`revive` brings them
// back).
// Calls: no bridge methods. Events: none from the back end; one window-wide "pointermove"
// listener and the document's "visibilitychange", both added when the first character is made.
// Touches no DOM at import time.

import { mix } from './colour.js';
import {
  BLINK_MS, CALM_MOODS, CENTRE, DEFAULTS, DETACHED_FRAMES, INK, LONG_REST_MS, MOODS, MOTION_STEP_MS, ORIGIN_X,
  ORIGIN_Y, SMALL_WIDTH, armWave, blinkFactor, blobPoints, bodyColour, bubbleShown,
  canvasMetrics, cheeks, energyOf, eyeAnchor, lookStep, mergeOptions, moodName, motion, mouthOpen,
  nextBlink, nextDrawing, outfitName, pulseLevel, resting, shapeName, sparkleAlpha, spiralPoints, squirclePoints,
  starPoints, tracks, zPhase,
} from './ardun_geometry.js';

export { MOODS };

const TAU = Math.PI * 2;
const LILAC = '#B7A4FF';
const PINK = '#FF7FAE';
const HEART_PINK = '#FF4F8B';
const VIOLET = '#7C6CF0';
const GOLD = '#FFD98A';
const Z_FONT = '"Nunito", "Varela Round", "Arial Rounded MT Bold", system-ui, sans-serif';

// ---- the shared loop -------------------------------------------------------------------------

const live = new Set(); // instances drawn by the loop
let frameId = 0; // the pending animation frame, 0 when none
let timerId = 0; // the pending wake-up of a resting loop, 0 when none
let pointer = null; // last pointer position {x, y, time} in client pixels
let pointerMoved = false; // a move not yet seen by a frame
let wired = false;

function wire() {
  if (wired) return;
  wired = true;
  window.addEventListener(
    'pointermove',
    (ev) => {
      pointer = { x: ev.clientX, y: ev.clientY, time: performance.now() };
      pointerMoved = true;
      schedule();
    },
    { passive: true },
  );
  document.addEventListener('visibilitychange', () => {
    // Back on screen: every character shows the present moment once.
    if (!document.hidden) for (const a of live) a.stir();
    schedule();
  });
}

function cancelTimer() {
  if (timerId) clearTimeout(timerId);
  timerId = 0;
}

// Asks for the next animation frame at once.
function schedule() {
  if (frameId || document.hidden || live.size === 0) return;
  cancelTimer();
  frameId = requestAnimationFrame(frame);
}

// Asks for the next visit of the loop at time `at`, seen at `now`: the next animation frame
// while a character is not at rest (`busy`); else a timer that draws by itself, so that a page at
// rest asks for no animation frames at all.
function wakeAt(at, now, busy) {
  if (frameId || at === Infinity || live.size === 0) return;
  cancelTimer();
  if (busy) {
    frameId = requestAnimationFrame(frame);
    return;
  }
  timerId = setTimeout(() => {
    timerId = 0;
    if (!frameId) frame(performance.now());
  }, Math.max(0, at - now));
}

function frame(t) {
  frameId = 0;
  if (document.hidden) return; // visibilitychange starts the loop again
  const moved = pointerMoved;
  pointerMoved = false;
  let next = Infinity;
  let busy = false;
  for (const a of [...live]) {
    if (!a.canvas.isConnected) {
      // Counted in frames, so the loop runs on while one is away.
      if (++a.detached >= DETACHED_FRAMES) live.delete(a);
      else busy = true;
      continue;
    }
    if (a.detached) a.stir();
    a.detached = 0;
    try {
      const { at, rests } = a.tick(t, moved);
      next = Math.min(next, at);
      busy ||= !rests;
    } catch (err) {
      // One broken character must not stop the others.
      live.delete(a);
      console.error('ardun draw', err);
    }
  }
  wakeAt(busy ? t : next, t, busy);
}

// ---- drawing helpers (design units) ---------------------------------------------------------

function ellipse(ctx, x, y, rx, ry, fill, rotation = 0) {
  ctx.beginPath();
  ctx.ellipse(x, y, Math.max(0, rx), Math.max(0, ry), rotation, 0, TAU);
  ctx.fillStyle = fill;
  ctx.fill();
}

function circle(ctx, x, y, r, fill) {
  ellipse(ctx, x, y, r, r, fill);
}

// A quadratic arc line in ink with round caps.
function arcLine(ctx, x0, y0, cx, cy, x1, y1, width = 5, colour = INK) {
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.quadraticCurveTo(cx, cy, x1, y1);
  ctx.lineWidth = width;
  ctx.lineCap = 'round';
  ctx.strokeStyle = colour;
  ctx.stroke();
}

function line(ctx, x0, y0, x1, y1, width) {
  ctx.beginPath();
  ctx.moveTo(x0, y0);
  ctx.lineTo(x1, y1);
  ctx.lineWidth = width;
  ctx.lineCap = 'round';
  ctx.strokeStyle = INK;
  ctx.stroke();
}

function polyline(ctx, pts) {
  pts.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
}

function polygon(ctx, pts) {
  ctx.beginPath();
  polyline(ctx, pts);
  ctx.closePath();
}

// The unit heart scaled by s around (x, y).
function heart(ctx, x, y, s, fill) {
  ctx.save();
  ctx.translate(x, y);
  ctx.scale(s, s);
  ctx.beginPath();
  ctx.moveTo(0, 8);
  ctx.bezierCurveTo(-14, -2, -12, -14, -5, -14);
  ctx.bezierCurveTo(-2, -14, 0, -11, 0, -9);
  ctx.bezierCurveTo(0, -11, 2, -14, 5, -14);
  ctx.bezierCurveTo(12, -14, 14, -2, 0, 8);
  ctx.fillStyle = fill;
  ctx.fill();
  ctx.restore();
}

// An eight-pointed star: tips at r, waist at 0.3 r.
function sparkle(ctx, x, y, r, alpha, fill) {
  ctx.save();
  ctx.globalAlpha *= alpha;
  ctx.beginPath();
  for (let i = 0; i < 16; i++) {
    const a = (i * Math.PI) / 8 - Math.PI / 2;
    const rr = i % 2 ? 0.3 * r : r;
    const px = x + rr * Math.cos(a);
    const py = y + rr * Math.sin(a);
    if (i) ctx.lineTo(px, py);
    else ctx.moveTo(px, py);
  }
  ctx.closePath();
  ctx.fillStyle = fill;
  ctx.fill();
  ctx.restore();
}

function sparkles(ctx, t, points, fill) {
  points.forEach(([x, y], i) => sparkle(ctx, x, y, 10 - 1.5 * i, sparkleAlpha(t, i), fill));
}

// A five-pointed star of radius r.
function star5(ctx, x, y, r, fill) {
  const pts = [];
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 ? r * 0.45 : r;
    pts.push([x + rr * Math.cos(a), y + rr * Math.sin(a)]);
  }
  polygon(ctx, pts);
  ctx.fillStyle = fill;
  ctx.fill();
}

// An ink eye moved by the look, with its shine while open enough.
function eye(ctx, x, y, rx, ry, blink, look, shine = 3.2) {
  const ex = x + look.x;
  const ey = y + look.y;
  ellipse(ctx, ex, ey, rx, Math.max(0.8, ry * blink), INK);
  if (blink > 0.5) circle(ctx, ex + 3, ey - 5, shine, '#FFFFFF');
}

function eyes(ctx, y, rx, ry, blink, look, shine, dx = 0) {
  eye(ctx, 90 + dx, y, rx, ry, blink, look, shine);
  eye(ctx, 150 + dx, y, rx, ry, blink, look, shine);
}

// ---- the character ---------------------------------------------------------------------------

/**
 * @typedef {object} ArdunOptions
 * @property {string} [color]
 * @property {string} [shape]
 * @property {string} [outfit]
 * @property {number} [energy]
 * @property {number} [size]
 * @property {boolean} [track] whether the eyes follow the pointer
 * @property {string} [mood] the first mood shown
 */

export class Ardun {
  // `canvas` is the element to draw on; `opts` as in DEFAULTS, and `mood` the first mood shown
  // (as for setMood; happy when absent).
  constructor(canvas, opts = {}) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.opts = mergeOptions(DEFAULTS, opts);
    this.mood = moodName(this.opts.mood ?? 'happy');
    this.look = { x: 0, y: 0 };
    this.level = 0; // speaking level 0..1
    this.blinkStart = performance.now() + 1500;
    this.lastDraw = -Infinity;
    this.clock = null; // the motion's own time, which stands still while the character rests
    this.stirred = null; // frame time of the last change; null until a frame has seen it
    this.pointerAt = -Infinity; // frame time of the last pointer move its eyes follow
    this.detached = 0;
    this.resize(this.opts.size);
    this.revive();
  }

  // Leaves the shared loop; the canvas keeps its last picture.
  destroy() {
    live.delete(this);
    if (live.size === 0) {
      if (frameId) cancelAnimationFrame(frameId);
      frameId = 0;
      cancelTimer();
    }
  }

  // Joins the shared loop again (a character whose canvas was put back on the page).
  revive() {
    this.detached = 0;
    wire();
    live.add(this);
    this.stir();
  }

  // Something changed: drawn every frame for a while from the next frame on.
  stir() {
    this.stirred = null;
    if (live.has(this)) schedule();
  }

  // The loop's visit at frame time t (`moved`: the pointer moved since the last frame): draws
  // when a drawing is due; returns when the next one is (`at`) and whether it rests.
  tick(t, moved) {
    if (this.stirred === null) this.stirred = t;
    if (moved && tracks(this.opts.track, this.mood, pointer)) this.pointerAt = t;
    // Back from a long rest: the slow blink already planned gives way to a lively one.
    if (this.quietFor(t) < LONG_REST_MS && this.blinkStart > nextBlink(t, 1))
      this.blinkStart = nextBlink(t, Math.random());
    // A move to a screen of another pixel ratio needs a new backing store.
    const m = this.metrics;
    if (canvasMetrics(m.width, globalThis.devicePixelRatio).ratio !== m.ratio) this.resize(m.width);
    if (this.lastDraw === -Infinity || this.restState().at(t) <= t + 1) this.draw(t);
    const after = this.restState();
    return { at: after.at(t), rests: after.resting(t) };
  }

  // How long (ms) nothing has happened to it at frame time t: no change, no pointer move it follows.
  quietFor(t) {
    return t - Math.max(this.stirred ?? t, this.pointerAt);
  }

  restState() {
    const s = {
      stirred: this.stirred, pointerAt: this.pointerAt, calm: CALM_MOODS.includes(this.mood),
      level: this.level, eyes: this.mood !== 'sleeping', blinkStart: this.blinkStart,
      small: this.metrics.width < SMALL_WIDTH,
    };
    return { at: (t) => nextDrawing(t, this.lastDraw, s), resting: (t) => resting(t, s) };
  }

  resize(size) {
    const m = canvasMetrics(size, globalThis.devicePixelRatio);
    this.opts.size = m.width;
    this.metrics = m;
    this.canvas.width = m.backingWidth;
    this.canvas.height = m.backingHeight;
    this.canvas.style.width = `${m.width}px`;
    this.canvas.style.height = `${m.height}px`;
    this.lastDraw = -Infinity;
    this.stir();
  }

  set(opts = {}) {
    const size = this.opts.size;
    const before = JSON.stringify(this.opts);
    this.opts = mergeOptions(this.opts, opts);
    if (this.opts.size !== size) this.resize(this.opts.size);
    else if (JSON.stringify(this.opts) !== before) this.stir();
  }

  // Shows a mood ("sleepy" is sleeping, unknown moods are happy); returns whether it changed.
  setMood(mood) {
    const m = moodName(mood);
    if (m === this.mood) return false;
    this.mood = m;
    this.stir();
    return true;
  }

  pulse(level) {
    const before = this.level;
    this.level = pulseLevel(this.level, level);
    if (this.level > before) this.stir();
  }

  // Draws the picture of frame time t (ms).
  draw(t) {
    // The motion runs on its own clock, which moves on by the time between two drawings (at
    // most MOTION_STEP_MS), so a character that rested goes on from where it stopped.
    const step = Number.isFinite(this.lastDraw) ? t - this.lastDraw : 0;
    this.clock = this.clock === null ? t : this.clock + Math.min(Math.max(0, step), MOTION_STEP_MS);
    this.lastDraw = t;
    const mt = this.clock;

    const ctx = this.ctx;
    const mood = this.mood;
    const o = this.opts;
    const color = bodyColour(o.color);
    const e = energyOf(o.energy);
    const { floatY, breath, bounce, rotation } = motion(mt, mood, e);

    const following = tracks(o.track, mood, pointer);
    const anchor = following ? eyeAnchor(this.canvas.getBoundingClientRect()) : null;
    this.look = lookStep(this.look, anchor, pointer, following);
    if (mood === 'thinking') this.look = { x: 0.8 * this.look.x + 3, y: 0.8 * this.look.y - 3 };

    if (t >= this.blinkStart + BLINK_MS) this.blinkStart = nextBlink(t, Math.random(), this.quietFor(t));
    const blink = blinkFactor(t, this.blinkStart);

    const s = this.metrics.scale;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(s, 0, 0, s, -ORIGIN_X * s, -ORIGIN_Y * s);
    ctx.globalAlpha = 1;

    // Shadow, under the motion.
    ctx.save();
    ctx.globalAlpha = Math.max(0, Math.min(1, 0.12 * (1 - floatY / 40)));
    ellipse(ctx, 120, 238, 62 - floatY, 8, INK);
    ctx.restore();

    ctx.save();
    ctx.translate(CENTRE.x, CENTRE.y + floatY + bounce);
    ctx.rotate(rotation);
    ctx.scale(1 / breath, breath);
    ctx.translate(-CENTRE.x, -CENTRE.y);
    this.drawHalo(ctx, mt);
    const w = armWave(mt, mood);
    circle(ctx, 36, 168 - Math.max(0, w), 14, color);
    circle(ctx, 204, 168 + Math.min(0, w), 14, mix(color, LILAC, 0.55));
    this.drawBody(ctx, mt, color);
    if (outfitName(o.outfit) === 'scarf') this.drawOutfit(ctx, mt, 'scarf');
    ctx.save();
    ctx.globalAlpha = 0.5;
    ellipse(ctx, 86, 80, 28, 14, '#FFFFFF', (-28 * Math.PI) / 180);
    ctx.restore();
    const ch = cheeks(mood);
    ctx.save();
    ctx.globalAlpha = ch.alpha;
    ellipse(ctx, 72, 154, 15, 9, ch.colour);
    ellipse(ctx, 168, 154, 15, 9, ch.colour);
    ctx.restore();
    this.drawFace(ctx, mt, blink);
    const outfit = outfitName(o.outfit);
    if (outfit !== 'none' && outfit !== 'scarf') this.drawOutfit(ctx, mt, outfit);
    ctx.restore();

    this.drawExtras(ctx, mt, floatY);
    this.level *= 0.9;
  }

  drawHalo(ctx, t) {
    const g = ctx.createLinearGradient(74, 0, 166, 0);
    g.addColorStop(0, '#FFE29A');
    g.addColorStop(1, '#FFB87A');
    ctx.beginPath();
    ctx.ellipse(120, 40 + 2 * Math.sin(t / 700), 46, 11, 0, 0, TAU);
    ctx.lineWidth = 6;
    ctx.strokeStyle = g;
    ctx.stroke();
  }

  drawBody(ctx, t, color) {
    const g = ctx.createRadialGradient(89, 88, 4, 120, 132, 165);
    g.addColorStop(0, '#FFE6F2');
    g.addColorStop(0.45, color);
    g.addColorStop(1, LILAC);
    const shape = shapeName(this.opts.shape);
    ctx.beginPath();
    if (shape === 'squircle') polygon(ctx, squirclePoints());
    else if (shape === 'blob') polygon(ctx, blobPoints(t / 1000));
    else if (shape === 'star') polygon(ctx, starPoints());
    else if (shape === 'heart') {
      ctx.moveTo(120, 222);
      ctx.bezierCurveTo(30, 170, 18, 110, 46, 74);
      ctx.bezierCurveTo(74, 40, 112, 50, 120, 80);
      ctx.bezierCurveTo(128, 50, 166, 40, 194, 74);
      ctx.bezierCurveTo(222, 110, 210, 170, 120, 222);
      ctx.closePath();
    } else ctx.arc(120, 132, 88, 0, TAU);
    ctx.fillStyle = g;
    ctx.fill();
    if (shape === 'star') {
      // A wide stroke in the fill colour rounds the points.
      ctx.lineWidth = 24;
      ctx.lineJoin = 'round';
      ctx.strokeStyle = g;
      ctx.stroke();
    }
  }

  drawFace(ctx, t, blink) {
    const look = this.look;
    switch (this.mood) {
      case 'idle':
        eyes(ctx, 122, 9, 12, blink, look);
        arcLine(ctx, 108, 154, 120, 162, 132, 154);
        break;
      case 'excited':
        arcLine(ctx, 78, 128, 90, 108, 102, 128, 6);
        arcLine(ctx, 138, 128, 150, 108, 162, 128, 6);
        ctx.beginPath();
        ctx.moveTo(98, 146);
        ctx.quadraticCurveTo(120, 186, 142, 146);
        ctx.closePath();
        ctx.fillStyle = INK;
        ctx.fill();
        ellipse(ctx, 120, 166, 10, 5, PINK);
        break;
      case 'listening':
        eyes(ctx, 120, 11, 14, blink, look, 4);
        ellipse(ctx, 120, 156, 6, 5, INK);
        break;
      case 'thinking':
        eyes(ctx, 118, 9, 12, blink, look, 3.2, 4);
        arcLine(ctx, 140, 94, 154, 86, 168, 94, 4);
        ctx.beginPath();
        ctx.moveTo(106, 156);
        ctx.quadraticCurveTo(114, 148, 122, 155);
        ctx.quadraticCurveTo(130, 160, 138, 153);
        ctx.lineWidth = 5;
        ctx.lineCap = 'round';
        ctx.strokeStyle = INK;
        ctx.stroke();
        break;
      case 'speaking': {
        eyes(ctx, 122, 9, 12, blink, look);
        const open = mouthOpen(t, this.level);
        ellipse(ctx, 120, 156, 11, open, INK);
        ellipse(ctx, 120, 156 + 0.45 * open, 6, Math.max(1, 0.35 * open), PINK);
        break;
      }
      case 'sleeping':
        arcLine(ctx, 78, 124, 90, 136, 102, 124);
        arcLine(ctx, 138, 124, 150, 136, 162, 124);
        ellipse(ctx, 120, 158, 5, 4 + Math.sin(t / 800), INK);
        break;
      case 'love': {
        const s = 1.35 + 0.12 * Math.sin(t / 220);
        heart(ctx, 90, 122, s, HEART_PINK);
        heart(ctx, 150, 122, s, HEART_PINK);
        arcLine(ctx, 102, 150, 120, 172, 138, 150);
        break;
      }
      case 'surprised':
        for (const x of [90, 150]) {
          circle(ctx, x, 120, 14, '#FFFFFF');
          ctx.lineWidth = 3;
          ctx.strokeStyle = INK;
          ctx.stroke();
          circle(ctx, x + 0.6 * look.x, 120 + 0.6 * look.y, 5.5, INK);
        }
        arcLine(ctx, 76, 94, 90, 84, 104, 94, 4);
        arcLine(ctx, 136, 94, 150, 84, 164, 94, 4);
        ellipse(ctx, 120, 162, 8, 11, INK);
        break;
      case 'worried':
        eyes(ctx, 124, 9, 12, blink, look);
        line(ctx, 76, 104, 102, 94, 4);
        line(ctx, 164, 104, 138, 94, 4);
        ctx.beginPath();
        ctx.moveTo(104, 162);
        ctx.quadraticCurveTo(112, 154, 120, 162);
        ctx.quadraticCurveTo(128, 170, 136, 162);
        ctx.lineWidth = 5;
        ctx.lineCap = 'round';
        ctx.strokeStyle = INK;
        ctx.stroke();
        break;
      case 'annoyed':
        eyes(ctx, 126, 9, 7, blink, look);
        line(ctx, 76, 108, 104, 116, 4.5);
        line(ctx, 164, 108, 136, 116, 4.5);
        line(ctx, 106, 160, 134, 158, 5);
        break;
      case 'dizzy': {
        const pts = spiralPoints(t);
        for (const x of [90, 150]) {
          ctx.beginPath();
          ctx.translate(x, 122);
          polyline(ctx, pts);
          ctx.translate(-x, -122);
          ctx.lineWidth = 3;
          ctx.lineCap = 'round';
          ctx.strokeStyle = INK;
          ctx.stroke();
        }
        ctx.beginPath();
        for (let x = 104; x <= 136; x += 4) {
          const y = 160 + 3 * Math.sin(x / 3 + t / 120);
          if (x === 104) ctx.moveTo(x, y);
          else ctx.lineTo(x, y);
        }
        ctx.lineWidth = 5;
        ctx.lineJoin = 'round';
        ctx.stroke();
        break;
      }
      default: // happy
        eyes(ctx, 122, 9, 12, blink, look);
        arcLine(ctx, 104, 152, 120, 168, 136, 152);
    }
  }

  drawOutfit(ctx, t, outfit) {
    switch (outfit) {
      case 'bow':
        ctx.fillStyle = HEART_PINK;
        polygon(ctx, [[160, 62], [140, 46], [142, 76]]);
        ctx.fill();
        polygon(ctx, [[160, 62], [182, 48], [178, 78]]);
        ctx.fill();
        circle(ctx, 160, 62, 7, '#E0306E');
        break;
      case 'hat':
        ellipse(ctx, 120, 58, 66, 12, '#4B3CC4');
        ctx.fillRect(84, 14, 72, 44);
        ctx.fillStyle = PINK;
        ctx.fillRect(84, 44, 72, 9);
        break;
      case 'glasses':
        ctx.save();
        ctx.globalAlpha = 0.18;
        circle(ctx, 90, 122, 18, '#7CF3FF');
        circle(ctx, 150, 122, 18, '#7CF3FF');
        ctx.restore();
        for (const x of [90, 150]) {
          ctx.beginPath();
          ctx.arc(x, 122, 20, 0, TAU);
          ctx.lineWidth = 4;
          ctx.strokeStyle = INK;
          ctx.stroke();
        }
        arcLine(ctx, 110, 120, 120, 112, 130, 120, 4);
        break;
      case 'headphones':
        ctx.beginPath();
        ctx.arc(120, 132, 98, 1.08 * Math.PI, 1.92 * Math.PI);
        ctx.lineWidth = 9;
        ctx.lineCap = 'round';
        ctx.strokeStyle = '#4B3CC4';
        ctx.stroke();
        ellipse(ctx, 26, 128, 14, 24, '#6B5BE6');
        ellipse(ctx, 214, 128, 14, 24, '#6B5BE6');
        if (this.mood === 'listening' || this.mood === 'speaking')
          circle(ctx, 214, 128, 4 + 2 * Math.sin(t / 150), '#7CF3FF');
        break;
      case 'crown':
        polygon(ctx, [[88, 62], [92, 26], [106, 46], [120, 20], [134, 46], [148, 26], [152, 62]]);
        ctx.fillStyle = '#FFC93C';
        ctx.fill();
        circle(ctx, 120, 48, 5, HEART_PINK);
        break;
      case 'scarf':
        ctx.beginPath();
        ctx.moveTo(52, 186);
        ctx.quadraticCurveTo(120, 214, 188, 186);
        ctx.lineTo(184, 202);
        ctx.quadraticCurveTo(120, 230, 56, 202);
        ctx.closePath();
        ctx.fillStyle = VIOLET;
        ctx.fill();
        ctx.fillRect(150, 196, 18, 34);
        break;
      default:
    }
  }

  drawExtras(ctx, t, floatY) {
    ctx.save();
    switch (this.mood) {
      case 'listening': {
        const p = (Math.sin(t / 300) + 1) / 2;
        const pulse = 0.6 + 0.4 * p;
        ctx.translate(0, floatY);
        for (const [x, dir, half, bend, alpha] of [
          [16, -1, 20, 10, 0.7], [224, 1, 20, 10, 0.7], [2, -1, 36, 16, 0.4], [238, 1, 36, 16, 0.4],
        ]) {
          ctx.globalAlpha = alpha * pulse;
          arcLine(ctx, x, 132 - half, x + dir * bend * 2, 132, x, 132 + half, 5, VIOLET);
        }
        break;
      }
      case 'thinking':
        ctx.save();
        ctx.translate(0, floatY);
        [[196, 54, 4], [210, 36, 6.5], [230, 10, 10]].forEach(([x, y, r], i) => {
          ctx.globalAlpha = bubbleShown(t, i) ? 1 : 0.25;
          circle(ctx, x, y, r, '#FFFFFF');
          ctx.lineWidth = 2;
          ctx.strokeStyle = LILAC;
          ctx.stroke();
        });
        ctx.restore();
        sparkles(ctx, t, [[-4, 70], [246, 120]], GOLD);
        break;
      case 'sleeping':
        ctx.translate(0, floatY);
        ctx.fillStyle = VIOLET;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        for (let i = 0; i < 3; i++) {
          const ph = zPhase(t, i);
          ctx.globalAlpha = Math.max(0, Math.sin(ph * Math.PI));
          ctx.font = `800 ${18 + 18 * ph}px ${Z_FONT}`;
          ctx.fillText('z', 192 + 34 * ph, 72 - 60 * ph);
        }
        break;
      case 'excited':
        sparkles(ctx, t, [[-6, 60], [248, 52], [256, 150]], GOLD);
        break;
      case 'love':
        for (const [x, y, s, phase] of [[236, 56, 0.8, 0], [-8, 78, 0.6, 1.5]]) {
          ctx.globalAlpha = Math.max(0, Math.min(1, 0.5 + 0.5 * Math.sin(t / 400 + phase)));
          heart(ctx, x, y - 6 * Math.sin(t / 500 + phase), s, HEART_PINK);
        }
        break;
      case 'worried': {
        const f = (t / 25) % 30;
        ctx.translate(190, 86 + floatY + f);
        ctx.globalAlpha = 1 - f / 30;
        ctx.beginPath();
        ctx.moveTo(0, -12);
        ctx.quadraticCurveTo(10, 4, 0, 10);
        ctx.quadraticCurveTo(-10, 4, 0, -12);
        ctx.fillStyle = '#8CD3FF';
        ctx.fill();
        break;
      }
      case 'annoyed':
        ctx.translate(200, 60 + floatY);
        for (const [sx, sy] of [[-1, -1], [1, -1], [1, 1], [-1, 1]])
          arcLine(ctx, sx * 3, sy * 11, sx * 3, sy * 3, sx * 11, sy * 3, 4, '#FF5F6B');
        break;
      case 'dizzy':
        ctx.translate(0, floatY);
        for (let i = 0; i < 3; i++) {
          const a = t / 500 + (i * TAU) / 3;
          star5(ctx, 120 + 60 * Math.cos(a), 34 + 12 * Math.sin(a), 7, GOLD);
        }
        break;
      case 'surprised':
        sparkles(ctx, t, [[230, 50]], GOLD);
        break;
      default:
    }
    ctx.restore();
  }
}

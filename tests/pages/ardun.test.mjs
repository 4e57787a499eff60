import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  DEFAULTS, blinkFactor, bodyColour, bubbleShown, canvasMetrics, energyOf, eyeAnchor, lookStep,
  mergeOptions, moodName, motion, outfitName, pulseLevel, shapeName, tracks, zPhase,
} from '../../frontend/src/js/kit/ardun_geometry.js';
import { mix } from '../../frontend/src/js/kit/colour.js';

test('mood, shape and outfit names', () => {
  const moods = [
    ['sleepy', 'sleeping'], ['sleeping', 'sleeping'], ['dizzy', 'dizzy'], ['idle', 'idle'],
    ['grumpy', 'happy'], ['', 'happy'], [undefined, 'happy'], ['toString', 'happy'], ['Happy', 'happy'],
  ];
  for (const [m, want] of moods) assert.equal(moodName(m), want, String(m));
  for (const [s, want] of [['star', 'star'], ['heart', 'heart'], ['triangle', 'circle'], [null, 'circle']])
    assert.equal(shapeName(s), want, String(s));
  for (const [o, want] of [['crown', 'crown'], ['cape', 'none'], [undefined, 'none']])
    assert.equal(outfitName(o), want, String(o));
});

test('options merge over the defaults; undefined members keep the default', () => {
  assert.deepEqual(mergeOptions(DEFAULTS, { color: '#112233', energy: undefined, size: 110 }), {
    color: '#112233', shape: 'squircle', outfit: 'none', energy: 0.7, size: 110, track: true,
  });
  assert.deepEqual(mergeOptions(DEFAULTS, null), DEFAULTS);
  assert.equal(mergeOptions(DEFAULTS, { track: false }).track, false);
  for (const [c, want] of [['#A1B2C3', '#A1B2C3'], ['#abc', '#FFB5D3'], ['red', '#FFB5D3'], [undefined, '#FFB5D3']])
    assert.equal(bodyColour(c), want, String(c));
});

test('energy is limited to 0..1 and scales the motion', () => {
  for (const [e, want] of [[1.7, 1], [-3, 0], [0.25, 0.25], [0, 0], ['0.5', 0.7], [Number.NaN, 0.7]])
    assert.equal(energyOf(e), want, String(e));
  for (const t of [0, 333, 1234, 9876]) {
    assert.deepEqual(motion(t, 'happy', 4), motion(t, 'happy', 1));
    assert.deepEqual(motion(t, 'excited', -1), motion(t, 'excited', 0));
  }
  // The float's amplitude is 3 + 4e units, 0.4 of that while sleeping.
  const peak = (mood, e) => Math.max(...Array.from({ length: 4000 }, (_, t) => Math.abs(motion(t * 5, mood, e).floatY)));
  assert.ok(Math.abs(peak('happy', 1) - 7) < 0.01);
  assert.ok(Math.abs(peak('happy', 0) - 3) < 0.01);
  assert.ok(Math.abs(peak('sleeping', 1) - 2.8) < 0.01);
  // Only some moods turn or bounce.
  const t = 500;
  for (const [mood, turns, bounces] of [['dizzy', true, false], ['annoyed', true, false], ['happy', true, false], ['excited', false, true], ['idle', false, false]]) {
    const m = motion(t, mood, 0.7);
    assert.equal(m.rotation !== 0, turns, mood);
    assert.equal(m.bounce !== 0, bounces, mood);
  }
});

test('canvas sizing keeps the aspect and caps the pixel ratio at 2', () => {
  const cases = [
    [200, 1, { width: 200, height: 189, ratio: 1, backingWidth: 200, backingHeight: 189 }],
    [200, 3, { width: 200, height: 189, ratio: 2, backingWidth: 400, backingHeight: 378 }],
    [110, 1.25, { width: 110, height: 104, ratio: 1.25, backingWidth: 138, backingHeight: 130 }],
    [288, undefined, { width: 288, height: 272, ratio: 1, backingWidth: 288, backingHeight: 272 }],
    [-5, 1, { width: 200, height: 189, ratio: 1, backingWidth: 200, backingHeight: 189 }],
  ];
  for (const [size, dpr, want] of cases) {
    const m = canvasMetrics(size, dpr);
    for (const [k, v] of Object.entries(want)) assert.equal(m[k], v, `${size}@${dpr} ${k}`);
    assert.equal(m.scale, m.backingWidth / 288);
  }
});

test('the eyes follow the pointer up to 6 × 5 units and drift back otherwise', () => {
  const anchor = eyeAnchor({ left: 100, top: 50, width: 288, height: 272 });
  assert.deepEqual(anchor, { x: 244, y: 188 });
  const settle = (pointer, following, from = { x: 0, y: 0 }) => {
    let look = from;
    for (let i = 0; i < 200; i++) look = lookStep(look, anchor, pointer, following);
    return look;
  };
  const close = (a, b) => Math.abs(a.x - b.x) < 1e-6 && Math.abs(a.y - b.y) < 1e-6;
  const cases = [
    ['far right', { x: 5000, y: 188 }, { x: 6, y: 0 }],
    ['far down', { x: 244, y: 3000 }, { x: 0, y: 5 }],
    ['200 px up-left diagonally', { x: 244 - 120, y: 188 - 160 }, { x: -1.8, y: -2 }],
    ['on the eyes', { x: 244, y: 188 }, { x: 0, y: 0 }],
  ];
  for (const [name, pointer, want] of cases) assert.ok(close(settle(pointer, true), want), name);
  // One frame moves 15 % of the way.
  assert.ok(close(lookStep({ x: 0, y: 0 }, anchor, { x: 5000, y: 188 }, true), { x: 0.9, y: 0 }));
  // Not following: 10 % back per frame, whatever the pointer.
  assert.ok(close(lookStep({ x: 6, y: -5 }, anchor, { x: 0, y: 0 }, false), { x: 5.4, y: -4.5 }));
  assert.ok(close(settle(null, false, { x: 6, y: 5 }), { x: 0, y: 0 }));

  const p = { x: 1, y: 1 };
  for (const [track, mood, pointer, want] of [
    [true, 'happy', p, true], [false, 'happy', p, false], [true, 'sleeping', p, false],
    [true, 'dizzy', p, false], [true, 'happy', null, false], [true, 'thinking', p, true],
  ])
    assert.equal(tracks(track, mood, pointer), want, `${track} ${mood} ${!!pointer}`);
});

test('blinks, pulses, thought bubbles and sleeping letters', () => {
  for (const [t, want] of [[999, 1], [1000, 1], [1070, 0.08], [1035, Math.SQRT1_2], [1140, 1]])
    assert.ok(Math.abs(blinkFactor(t, 1000) - want) < 1e-9, String(t));
  for (const [cur, level, want] of [[0.2, 0.5, 0.5], [0.8, 0.5, 0.8], [0, 3, 1], [0.3, Number.NaN, 0.3], [0.3, 'x', 0.3]])
    assert.equal(pulseLevel(cur, level), want, `${cur} ${level}`);
  // Bubble i shows fully when floor(t / 400) mod 4 > i − 1.
  const shown = (step) => [0, 1, 2].map((i) => bubbleShown(step * 400, i));
  assert.deepEqual([0, 1, 2, 3].map(shown), [
    [true, false, false], [true, true, false], [true, true, true], [true, true, true],
  ]);
  assert.deepEqual([0, 1, 2].map((i) => zPhase(1200, i).toFixed(4)), ['0.5000', '0.8333', '0.1667']);
});

// ---- the class, on a recording canvas and a hand-driven animation loop ----------------------

class Gradient {
  constructor(calls) {
    this.stops = [];
    calls.push(['gradient', this.stops]);
  }
  addColorStop(offset, colour) {
    this.stops.push([offset, colour]);
  }
}

function recorder() {
  const calls = [];
  const props = {};
  const ctx = new Proxy(
    {},
    {
      get(_, name) {
        if (name in props) return props[name];
        if (name === 'createLinearGradient' || name === 'createRadialGradient')
          return () => new Gradient(calls);
        return (...args) => calls.push([name, ...args]);
      },
      set(_, name, v) {
        props[name] = v;
        if (name === 'fillStyle') calls.push(['fillStyle', v]);
        return true;
      },
    },
  );
  return { ctx, calls };
}

function fakeCanvas() {
  const { ctx, calls } = recorder();
  return {
    calls,
    width: 0,
    height: 0,
    style: {},
    isConnected: true,
    getContext: () => ctx,
    getBoundingClientRect: () => ({ left: 0, top: 0, width: 200, height: 189 }),
  };
}

const env = { frames: new Map(), next: 1, now: 0, docListeners: {}, winListeners: {} };
globalThis.window = { addEventListener: (n, fn) => (env.winListeners[n] = fn) };
globalThis.document = { hidden: false, addEventListener: (n, fn) => (env.docListeners[n] = fn) };
globalThis.requestAnimationFrame = (fn) => {
  const id = env.next++;
  env.frames.set(id, fn);
  return id;
};
globalThis.cancelAnimationFrame = (id) => env.frames.delete(id);
globalThis.devicePixelRatio = 1;

// Runs n animation frames, 16 ms apart.
function run(n = 1) {
  for (let i = 0; i < n; i++) {
    const due = [...env.frames.values()];
    env.frames.clear();
    env.now += 16;
    for (const fn of due) fn(env.now);
  }
}

const { Ardun, MOODS } = await import('../../frontend/src/js/kit/ardun.js');
const drawn = (c) => c.calls.filter((x) => x[0] === 'clearRect').length;

test('setMood applies the alias and the fallback and reports a change', () => {
  const a = new Ardun(fakeCanvas());
  assert.equal(MOODS.length, 12);
  assert.equal(a.mood, 'happy');
  for (const [m, shows, changed] of [
    ['happy', 'happy', false], ['sleepy', 'sleeping', true], ['sleeping', 'sleeping', false],
    ['bogus', 'happy', true], ['dizzy', 'dizzy', true],
  ]) {
    assert.equal(a.setMood(m), changed, m);
    assert.equal(a.mood, shows, m);
  }
  a.destroy();
  // The first mood comes with the options (the lock screen sleeps, the wizard is excited).
  for (const [m, shows] of [['sleeping', 'sleeping'], ['excited', 'excited'], ['sleepy', 'sleeping'], ['bogus', 'happy']]) {
    const b = new Ardun(fakeCanvas(), { mood: m });
    assert.equal(b.mood, shows, m);
    b.destroy();
  }
});

test('sizes the canvas by the pixel ratio and resizes when the ratio changes', () => {
  globalThis.devicePixelRatio = 3;
  const c = fakeCanvas();
  const a = new Ardun(c, { size: 100 });
  assert.deepEqual([c.width, c.height, c.style.width, c.style.height], [200, 188, '100px', '94px']);
  a.set({ color: '#000000' });
  assert.equal(c.width, 200);
  a.set({ size: 150 });
  assert.deepEqual([c.width, c.style.width], [300, '150px']);
  globalThis.devicePixelRatio = 1;
  run(1);
  assert.deepEqual([c.width, c.height], [150, 142]);
  a.destroy();
  env.frames.clear();
});

test('unknown shapes draw the circle, unknown outfits nothing, bad colours the default', () => {
  const picture = (opts) => {
    const c = fakeCanvas();
    const a = new Ardun(c, { size: 200, ...opts });
    a.draw(1000);
    a.destroy();
    return c.calls;
  };
  const circle = (calls) => calls.some((x) => x[0] === 'arc' && x[1] === 120 && x[2] === 132 && x[3] === 88);
  assert.ok(circle(picture({ shape: 'triangle' })));
  assert.ok(!circle(picture({ shape: 'squircle' })));
  assert.deepEqual(picture({ outfit: 'cape' }), picture({ outfit: 'none' }));
  assert.notDeepEqual(picture({ outfit: 'crown' }), picture({ outfit: 'none' }));
  assert.deepEqual(picture({ color: '#abc' }), picture({ color: '#FFB5D3' }));
  // The right arm is the body colour mixed 55 % towards lilac.
  const right = mix('#336699', '#B7A4FF', 0.55);
  assert.ok(picture({ color: '#336699' }).some((x) => x[0] === 'fillStyle' && x[1] === right));
  env.frames.clear();
});

test('one loop for all characters: hidden pages, detached canvases, destroy and revive', () => {
  const c1 = fakeCanvas();
  const c2 = fakeCanvas();
  const a1 = new Ardun(c1);
  const a2 = new Ardun(c2);
  assert.equal(env.frames.size, 1, 'one shared frame request');
  run(3);
  assert.deepEqual([drawn(c1), drawn(c2)], [3, 3]);

  document.hidden = true;
  run(1);
  assert.equal(env.frames.size, 0, 'no frames while hidden');
  document.hidden = false;
  env.docListeners.visibilitychange();
  assert.equal(env.frames.size, 1);
  run(1);
  assert.equal(drawn(c1), 4);

  // Off the page for 299 frames and back: still animating.
  c1.isConnected = false;
  run(299);
  c1.isConnected = true;
  run(1);
  assert.equal(drawn(c1), 5);
  // Off the page for 300 frames: dropped until revived.
  c1.isConnected = false;
  run(300);
  c1.isConnected = true;
  run(2);
  assert.equal(drawn(c1), 5);
  a1.revive();
  run(1);
  assert.equal(drawn(c1), 6);

  a1.destroy();
  a2.destroy();
  assert.equal(env.frames.size, 0, 'the last destroy cancels the pending frame');
});

test('small characters draw about 9 times a second', () => {
  const c = fakeCanvas();
  const a = new Ardun(c, { size: 60 });
  run(63); // about one second at 16 ms
  const n = drawn(c);
  assert.ok(n >= 8 && n <= 10, String(n));
  a.destroy();
});

test('the eyes follow the pointer only while tracking', () => {
  const a = new Ardun(fakeCanvas(), { size: 200 });
  env.winListeners.pointermove({ clientX: 5000, clientY: 73 });
  run(60);
  assert.ok(a.look.x > 5.9 && Math.abs(a.look.y) < 0.2, JSON.stringify(a.look));
  a.set({ track: false });
  run(60);
  assert.ok(Math.abs(a.look.x) < 0.05, JSON.stringify(a.look));
  a.set({ track: true });
  a.setMood('sleepy');
  run(60);
  assert.ok(Math.abs(a.look.x) < 0.05, JSON.stringify(a.look));
  a.destroy();
});

test('a pulse sets the speaking level, which decays each drawn frame', () => {
  const a = new Ardun(fakeCanvas());
  a.pulse(0.5);
  a.pulse(0.3);
  assert.equal(a.level, 0.5);
  a.pulse(7);
  assert.equal(a.level, 1);
  run(1);
  assert.ok(Math.abs(a.level - 0.9) < 1e-9);
  a.destroy();
});

// Timers on the same hand-driven clock as the frames: `advance` moves it in 16 ms steps, firing
// due timers and then the requested frames.
function drive() {
  const timers = new Map();
  let nextId = 1;
  const saved = [globalThis.setTimeout, globalThis.clearTimeout, performance.now];
  performance.now = () => env.now;
  globalThis.setTimeout = (fn, ms) => {
    timers.set(nextId, { fn, at: env.now + Math.max(0, ms) });
    return nextId++;
  };
  globalThis.clearTimeout = (id) => timers.delete(id);
  const d = {
    frames: 0,
    advance(ms) {
      for (const end = env.now + ms; env.now < end; ) {
        env.now += 16;
        for (const [id, t] of [...timers]) {
          if (t.at > env.now) continue;
          timers.delete(id);
          t.fn();
        }
        const due = [...env.frames.values()];
        env.frames.clear();
        d.frames += due.length;
        for (const fn of due) fn(env.now);
      }
    },
    pending: () => timers.size + env.frames.size,
    restore() {
      [globalThis.setTimeout, globalThis.clearTimeout, performance.now] = saved;
    },
  };
  return d;
}

// Whether a drawing shows the eyes (9 units wide) nearly closed.
const blinked = (calls) => calls.some((x) => x[0] === 'ellipse' && x[3] === 9 && x[4] < 2);

test('at rest a calm character holds still but for its blinks, drawn from timers', () => {
  const d = drive();
  try {
    for (const mood of ['happy', 'idle', 'sleeping']) {
      const c = fakeCanvas();
      const a = new Ardun(c, { size: 200, mood });
      d.advance(2000); // what follows a change is drawn every frame
      const frames = d.frames;
      c.calls.length = 0;
      d.advance(60000);
      // 60 s at 60 frames a second would be 3,750 drawings; at rest it is two a blink, every
      // 2.2 to 5.7 s, made from timers: no animation frame is asked for. Asleep, none at all.
      const n = drawn(c);
      const blinks = mood === 'sleeping' ? [0, 0] : [20, 56];
      assert.ok(n >= blinks[0] && n <= blinks[1], `${mood}: ${n} drawings a minute`);
      assert.equal(d.frames - frames, 0, `${mood}: animation frames at rest`);
      assert.equal(blinked(c.calls), mood !== 'sleeping', `${mood}: blinks seen`);
      if (mood === 'sleeping') assert.equal(d.pending(), 0, 'asleep: no timer either');
      a.destroy();
      assert.equal(d.pending(), 0, `${mood}: nothing left to wake the page`);
    }

    {
      // Left quiet for a minute it blinks every 10 to 20 s, with the same look; a pointer move
      // it follows makes it lively again at once.
      const c = fakeCanvas();
      const a = new Ardun(c, { size: 200 });
      d.advance(65000);
      c.calls.length = 0;
      d.advance(120000);
      const n = drawn(c);
      assert.ok(n >= 10 && n <= 26, `${n} drawings in two quiet minutes`);
      // (A timer of the test's clock fires up to 16 ms late: the eyes are at least narrowed.)
      assert.ok(c.calls.some((x) => x[0] === 'ellipse' && x[3] === 9 && x[4] < 11), 'it still blinks');
      env.winListeners.pointermove({ clientX: 300, clientY: 73 });
      d.advance(16);
      assert.ok(a.blinkStart <= env.now + 5700, `next blink ${a.blinkStart - env.now} ms away`);
      c.calls.length = 0;
      d.advance(20000);
      const lively = drawn(c) - 1500 / 16;
      assert.ok(lively >= 6, `${lively} drawings at rest in the 20 s after the move`);
      a.destroy();
    }

    const c = fakeCanvas();
    const a = new Ardun(c, { size: 200 });
    d.advance(2000);
    // The clock of the motion moves only while drawing, by at most MOTION_STEP_MS a time.
    let draws = drawn(c);
    let clock = a.clock;
    const steps = [];
    for (let i = 0; i < 600; i++) {
      d.advance(16);
      if (drawn(c) > draws) steps.push(a.clock - clock);
      [draws, clock] = [drawn(c), a.clock];
    }
    assert.ok(steps.length > 0 && Math.max(...steps) <= 120, JSON.stringify(steps));

    // A pointer move wakes it at once; its eyes follow every frame for a while.
    env.winListeners.pointermove({ clientX: 5000, clientY: 73 });
    assert.equal(env.frames.size, 1);
    draws = drawn(c);
    d.advance(16 * 30);
    assert.equal(drawn(c) - draws, 30);
    assert.ok(a.look.x > 5, JSON.stringify(a.look));

    // A lively mood is drawn every frame for as long as it lasts.
    d.advance(3000);
    a.setMood('thinking');
    draws = drawn(c);
    d.advance(16 * 300);
    assert.equal(drawn(c) - draws, 300);

    // A hidden page draws nothing and leaves no timer.
    a.setMood('happy');
    d.advance(3000);
    document.hidden = true;
    draws = drawn(c);
    d.advance(10000);
    assert.equal(drawn(c), draws);
    assert.equal(d.pending(), 0);
    document.hidden = false;
    env.docListeners.visibilitychange();
    d.advance(16);
    assert.equal(drawn(c), draws + 1, 'back on screen, it shows the present at once');
    a.destroy();
  } finally {
    d.restore();
    document.hidden = false;
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  LOST_FRAMES, gesture, newState, pinchRatio, refusalStop, resetPosition, step, target,
} from '../../frontend/src/js/core/fingerdrag_logic.js';
import { fakeHand } from './hand_fixture.mjs';

const point = (o = {}) => fakeHand({ fingers: ['index'], ...o });

test('gestures from stretched fingers', () => {
  const cases = [
    [['index'], 'point'],
    [['index', 'middle'], 'scroll'],
    [['index', 'middle', 'ring', 'pinky'], 'pause'], // open palm
    [[], 'pause'], // fist
    [['index', 'ring'], 'point'],
    [['middle'], 'pause'],
    [['index', 'middle', 'ring'], 'point'],
  ];
  for (const [fingers, want] of cases) assert.equal(gesture(fakeHand({ fingers })), want, fingers.join('+'));
  assert.ok(Math.abs(pinchRatio(fakeHand({ pinch: 0.3 })) - 0.3) < 1e-9);
});

test('the fingertip maps mirrored and stretched onto the screen, clamped at the edges', () => {
  const cases = [
    [{ x: 0.8, y: 0.1 }, { x: 0, y: 0 }],
    [{ x: 0.95, y: 0.05 }, { x: 0, y: 0 }],
    [{ x: 0, y: 0.9 }, { x: 1, y: 1 }],
    [{ x: 0.4, y: 0.5 }, { x: 0.5, y: 0.5 }],
  ];
  for (const [tip, want] of cases) {
    const got = target(tip);
    assert.ok(Math.abs(got.x - want.x) < 1e-9 && Math.abs(got.y - want.y) < 1e-9, JSON.stringify([tip, got]));
  }
});

// Runs the ratios through `step` one frame each (16 ms apart), pointing at the same spot.
function pinchRun(ratios) {
  const st = newState();
  const actions = [];
  ratios.forEach((r, i) => {
    for (const [a] of step(st, point({ pinch: r }), i * 30)) if (a !== 'move') actions.push(`${i}:${a}`);
  });
  return actions;
}

test('pinch hysteresis: two frames below 0.45 press, two above 0.62 release, between changes nothing', () => {
  const cases = [
    [[1, 0.5, 0.6, 0.46, 0.55, 0.61], [], 'wandering between the thresholds while off'],
    [[1, 0.4, 1, 0.4, 1], [], 'single frames never toggle'],
    [[1, 0.4, 0.4], ['2:down'], 'two frames below 0.45'],
    [[0.4, 0.4, 0.5, 0.6, 0.61, 0.55], ['1:down'], 'held while between'],
    [[0.4, 0.4, 0.7, 0.5, 0.7, 0.7], ['1:down', '5:up'], 'an agreeing frame resets the count'],
    [[0.3, 0.3, 0.9, 0.9, 0.3, 0.3], ['1:down', '3:up', '5:down'], 'a quick pinch is a click'],
  ];
  for (const [ratios, want, why] of cases) assert.deepEqual(pinchRun(ratios), want, why);
});

test('a held drag is released at the twelfth frame without a hand, not the eleventh', () => {
  for (const [missing, released] of [[11, false], [12, true], [20, true]]) {
    const st = newState();
    step(st, point({ pinch: 0.2 }), 0);
    assert.deepEqual(step(st, point({ pinch: 0.2 }), 30).map(([a]) => a), ['down', 'move']);
    const cmds = [];
    for (let i = 0; i < missing; i++) cmds.push(...step(st, null, 60 + i * 30));
    assert.deepEqual(cmds, released ? [['up', 0, 0]] : [], `${missing} frames`);
    assert.equal(st.pill, released ? 'none' : 'pinch');
  }
  assert.equal(LOST_FRAMES, 12);
});

test('scrolling follows the wrist, accumulates fractions and clamps to 20 notches', () => {
  const st = newState();
  const two = (y) => fakeHand({ fingers: ['index', 'middle'], y });
  assert.deepEqual(step(st, two(0.5), 0), []); // the first frame only remembers the wrist
  assert.equal(st.pill, 'scroll');
  assert.deepEqual(step(st, two(0.49), 30), []); // 0.55 notches: nothing yet
  assert.deepEqual(step(st, two(0.48), 60), [['scroll', 1, 0]]); // 1.1 → 1, 0.1 kept
  assert.deepEqual(step(st, two(0.5), 90), [['scroll', -1, 0]]); // hand down: scrolls down
  assert.deepEqual(step(st, two(0.0), 120), [['scroll', 20, 0]]); // 27.6 → at most 20
  // Leaving the scroll gesture forgets the wrist.
  step(st, point({ y: 0.5 }), 150);
  assert.equal(st.wristY, null);
  assert.equal(st.scrolling, false);
});

test('moves are sent past 0.002, always while dragging, with adaptive smoothing', () => {
  const st = newState();
  assert.deepEqual(step(st, point({ x: 0.4, y: 0.5 }), 0), [['move', 0.5, 0.5]]);
  assert.equal(st.pill, 'point');
  // 0.0008 of camera movement is 0.001 of the screen: not sent.
  assert.deepEqual(step(st, point({ x: 0.3992, y: 0.5 }), 30), []);
  // A fast move (far in a short time) follows at once.
  const fast = step(st, point({ x: 0, y: 0.9 }), 60);
  assert.deepEqual(fast, [['move', 1, 1]]);
  // A slow move moves only part of the way (alpha = 0.4 + 0.1 × speed).
  resetPosition(st);
  step(st, point({ x: 0.4, y: 0.5 }), 1000);
  const [[, x]] = step(st, point({ x: 0.392, y: 0.5 }), 2000); // target 0.51, 0.01 in 1 s
  assert.equal(x, 0.504);
  // While dragging every frame sends a move, even without movement.
  const drag = newState();
  step(drag, point({ pinch: 0.1 }), 0);
  step(drag, point({ pinch: 0.1 }), 30);
  assert.deepEqual(step(drag, point({ pinch: 0.1 }), 60).map(([a]) => a), ['move']);
  // Pausing (open palm) releases the drag.
  assert.deepEqual(step(drag, fakeHand({ fingers: ['index', 'middle', 'ring', 'pinky'] }), 90), [['up', 0, 0]]);
  assert.equal(drag.pill, 'pause');
});

test('refusals that stop tracking', () => {
  assert.equal(refusalStop('finger drag is turned off'), 'Finger drag was turned off');
  assert.equal(refusalStop('Ardun is LOCKED: enter your PIN'), 'Finger drag stopped — Ardun is locked');
  assert.equal(refusalStop('position out of range'), null);
  assert.equal(refusalStop(undefined), null);
});

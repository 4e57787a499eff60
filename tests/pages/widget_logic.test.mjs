import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ClickGate, DOUBLE_CLICK_MS, anchorsFor, bubbleText, characterSize, collapsedSize, dragRect,
  expandedRect, greeting, hitAreas, homeFromWindow, homeRect, isDrag, validConv, wanted,
  speaksLive, followupMs,
} from '../../frontend/src/js/pages/widget/widget_logic.js';

const work = { x: 0, y: 0, w: 1920, h: 1040 };

test('window sizes follow widgetSize and the scale, the panel only the scale', () => {
  assert.deepEqual(collapsedSize(1, 1), { w: 168, h: 196 });
  assert.deepEqual(collapsedSize(1.25, 1.5), { w: 315, h: 368 });
  assert.deepEqual(collapsedSize(undefined, undefined), { w: 168, h: 196 });
  assert.equal(characterSize(0.7), 83);
});

test('home is the saved place, else the bottom-right corner of the work area', () => {
  assert.deepEqual(homeRect({}, work, 1), { x: 1920 - 168 - 18, y: 1040 - 196 - 14, w: 168, h: 196 });
  assert.deepEqual(homeRect({}, { x: 100, y: 50, w: 1000, h: 800 }, 2),
    { x: 100 + 1000 - 336 - 36, y: 50 + 800 - 392 - 28, w: 336, h: 392 });
  assert.deepEqual(homeRect({ widgetPlaced: true, widgetX: 40, widgetY: 60, widgetSize: 1 }, work, 1),
    { x: 40, y: 60, w: 168, h: 196 });
  // Turning widgetPlaced off goes back to the corner, whatever the saved position.
  assert.deepEqual(homeRect({ widgetPlaced: false, widgetX: 40, widgetY: 60 }, work, 1).x, 1734);
});

test('the panel opens towards the middle of the screen', () => {
  const cases = [
    [{ x: 1734, y: 830, w: 168, h: 196 }, { right: true, bottom: true }, { x: 1542, y: 466 }],
    [{ x: 10, y: 10, w: 168, h: 196 }, { right: false, bottom: false }, { x: 10, y: 10 }],
    [{ x: 10, y: 830, w: 168, h: 196 }, { right: false, bottom: true }, { x: 10, y: 466 }],
  ];
  for (const [home, anchors, at] of cases) {
    assert.deepEqual(anchorsFor(home, work), anchors);
    assert.deepEqual(expandedRect(home, anchors, 1), { ...at, w: 360, h: 560 });
    // Dragging the panel and collapsing keeps the anchored corner.
    const back = homeFromWindow(expandedRect(home, anchors, 1),
      { expanded: true, anchors, size: { w: 168, h: 196 } });
    assert.deepEqual(back, home);
  }
  assert.deepEqual(homeFromWindow({ x: 5, y: 6, w: 168, h: 196 }, { expanded: false }), { x: 5, y: 6, w: 168, h: 196 });
});

test('hit areas are widened by their margins, scaled, rounded; tiny parts are skipped', () => {
  const areas = hitAreas([
    { box: { x: 25, y: 60, w: 118, h: 136 }, margin: 2, round: true },
    { box: { x: 8, y: 4, w: 152, h: 40 }, margin: 5 },
    { box: { x: 130, y: 156, w: 1, h: 30 }, margin: 4 },
    { box: null, margin: 4 },
  ], 1.5);
  assert.deepEqual(areas, [
    { x: 35, y: 87, w: 183, h: 210, round: true },
    { x: 5, y: -1, w: 243, h: 75, round: false },
  ]);
});

test('a movement under five page pixels is a click; a drag moves by the offset times the scale', () => {
  assert.equal(isDrag(3, 3), false);
  assert.equal(isDrag(4.9, 0), false);
  assert.equal(isDrag(5, 0), true);
  assert.deepEqual(dragRect({ x: 100, y: 100, w: 168, h: 196 }, 10, -4, 2), { x: 120, y: 92, w: 168, h: 196 });
});

test('a second click within the window is a double click and cancels the single one', () => {
  let now = 0;
  const timers = new Map();
  let next = 1;
  const fake = {
    setTimeout: (fn, ms) => { timers.set(next, { fn, at: now + ms }); return next++; },
    clearTimeout: (id) => timers.delete(id),
  };
  const run = (ms) => {
    now += ms;
    for (const [id, t] of [...timers]) if (t.at <= now) { timers.delete(id); t.fn(); }
  };
  const got = [];
  const gate = new ClickGate(fake);
  gate.click(() => got.push('single'), () => got.push('double'));
  run(100);
  gate.click(() => got.push('single'), () => got.push('double'));
  run(DOUBLE_CLICK_MS);
  assert.deepEqual(got, ['double']);
  gate.click(() => got.push('single'), () => got.push('double'));
  run(DOUBLE_CLICK_MS);
  assert.deepEqual(got, ['double', 'single']);
  gate.click(() => got.push('single'), () => got.push('double'));
  gate.cancel(); // the view was rebuilt
  run(DOUBLE_CLICK_MS);
  assert.deepEqual(got, ['double', 'single']);
});

test('bubble text, stored conversation ids, visibility and the greeting', () => {
  assert.equal(bubbleText('  a \n\n b\tc '), 'a b c');
  assert.equal([...bubbleText('ä'.repeat(300))].length, 220);
  assert.equal(validConv('abc_12-Z'), 'abc_12-Z');
  assert.equal(validConv('has space'), '');
  assert.equal(validConv('x'.repeat(81)), '');
  assert.equal(validConv(null), '');
  assert.equal(wanted({ widgetVisible: true }, false, {}), true);
  assert.equal(wanted({ widgetVisible: true }, true, {}), false);
  assert.equal(wanted({ widgetVisible: true }, false, { widgetEnabled: false }), false);
  assert.equal(wanted({ widgetVisible: false }, false, {}), false);
  assert.equal(greeting('Sam'), 'Hi Sam. I’m right here whenever you need me. Ask me anything.');
  assert.equal(greeting(''), 'Hi. I’m right here whenever you need me. Ask me anything.');
});

test('replies are spoken live only by the speaking widget with voice on', () => {
  const cases = [
    // settings, speaker, source, spoken
    [{ voiceEnabled: true }, 'widget', 'voice', true],
    [{ voiceEnabled: true }, 'widget', 'chat', false],
    [{ voiceEnabled: true, speakReplies: true }, 'widget', 'chat', true],
    [{ voiceEnabled: true, speakReplies: true }, 'main', 'voice', false],
    [{ voiceEnabled: false, speakReplies: true }, 'widget', 'voice', false],
    [undefined, 'widget', 'voice', false],
  ];
  for (const [settings, speaker, source, want] of cases) {
    assert.equal(speaksLive(settings, speaker, source), want, JSON.stringify([settings, speaker, source]));
  }
});

test('a follow-up listens for the seconds in its text, else 8', () => {
  for (const [text, ms] of [['5', 5000], [' 12 ', 12000], ['', 8000], ['soon', 8000], ['-3', 8000], [undefined, 8000]]) {
    assert.equal(followupMs(text), ms, String(text));
  }
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CACHE_MS, PALETTE_PAGES, fetchCache, itemScore, listing, score } from '../../frontend/src/js/pages/palette/palette_logic.js';

test('score table', () => {
  const cases = [
    // [query, text, score, why]
    ['libr', 'Library', 1000, 'substring at 0'],
    ['brary', 'Library', 998, 'substring at 2'],
    ['LIB', 'library', 1000, 'case does not matter'],
    ['lbr', 'Library', 139, 'l.br: span 4, slack 1'],
    ['lirary', 'Library', 139, 'one letter skipped'],
    ['agc', 'Agentic coding', 136, 'a g . . . . c: span 7, slack 4'],
    ['libr', 'lixxbxxxxr', 134, 'slack 6 = length + 2: still a match'],
    ['libr', 'lixxbxxxxxr', 0, 'slack 7: a loose scatter'],
    ['acg', 'Agentic coding', 0, 'a ... c ... g: slack 11'],
    ['libr', 'Lime and barley', 0, 'l, i, b and r far apart'],
    ['xyz', 'Library', 0, 'letters missing'],
    ['rl', 'Library', 0, 'order matters'],
  ];
  for (const [q, s, want, why] of cases) assert.equal(score(q, s), want, `${q} / ${s}: ${why}`);
});

const item = (group, name, hint) => ({ group, name, hint, icon: 'spark', action: () => {} });

test('typing libr ranks Library first (3000); group-and-hint matches rank below every name match', () => {
  const items = [
    ...PALETTE_PAGES.map(([, label, ic]) => ({ group: 'Page', name: label, icon: ic })),
    item('Capability', 'Document reader', 'library'),
    item('Capability', 'Lime and barley', 'display'),
    item('Conversation', 'Calibrate the scale'),
  ];
  const shown = listing('libr', items);
  assert.equal(shown[0].name, 'Library');
  assert.equal(itemScore('libr', shown[0]), 3000);
  // "Calibrate" holds l-i-b-r as a subsequence close enough ("libr" in "alibrate": substring).
  assert.equal(shown[1].name, 'Calibrate the scale');
  assert.equal(shown.at(-1).name, 'Document reader', 'matched only by its category');
  assert.ok(!shown.some((i) => i.name === 'Lime and barley'));
  assert.ok(itemScore('libr', shown.at(-1)) < 2000);
});

test('equal scores keep the built order; at most 40 shown', () => {
  const items = [];
  for (let i = 0; i < 60; i++) items.push(item('Conversation', `note ${i}`));
  const shown = listing('note', items);
  assert.equal(shown.length, 40);
  assert.deepEqual(shown.slice(0, 3).map((i) => i.name), ['note 0', 'note 1', 'note 2']);
});

test('an empty query lists actions, then pages, then the five most recent conversations', () => {
  const convs = [1, 2, 3, 4, 5, 6, 7].map((n) => item('Conversation', 'c' + n));
  const items = [item('Page', 'Chat'), item('Settings', 'Settings · General'), item('Action', 'New chat'), ...convs, item('Capability', 'x')];
  const shown = listing('  ', items, convs);
  assert.deepEqual(shown.map((i) => i.name), ['New chat', 'Chat', 'c1', 'c2', 'c3', 'c4', 'c5']);
});

test('the cache fetches once per 30 s, timed from the start; a failure is the empty value', async () => {
  let t = 0;
  let calls = 0;
  let fail = true;
  const get = fetchCache(async () => {
    calls++;
    if (fail) throw new Error('down');
    return ['x'];
  }, [], () => t);
  assert.deepEqual(await get(), []);
  t = CACHE_MS;
  assert.deepEqual(await get(), []);
  assert.equal(calls, 1);
  fail = false;
  t = CACHE_MS + 1;
  assert.deepEqual(await get(), ['x']);
  assert.equal(calls, 2);
});

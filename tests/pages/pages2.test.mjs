// The page decisions of the Memory, Notes and Reminders, Knowledge graph and Agentic coding
// pages that need no back end: list calls, meta lines, tiles and the file tree's rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { installDOM, uninstallDOM } from './fake_dom.mjs';

let memory, notes, graph, coding;
before(async () => {
  installDOM();
  memory = await import('../../frontend/src/js/pages/memory/memory.js');
  notes = await import('../../frontend/src/js/pages/notes/notes.js');
  graph = await import('../../frontend/src/js/pages/graph/graph.js');
  coding = await import('../../frontend/src/js/pages/coding/coding.js');
});
after(() => uninstallDOM());

const NOW = Date.UTC(2026, 0, 10, 12, 0, 0);

test('memory: the list call follows the kind and the query', () => {
  assert.deepEqual(memory.listCall('preference', 'coffee'), ['MemorySearch', 'coffee', ['preference'], 60]);
  assert.deepEqual(memory.listCall('', 'coffee'), ['MemorySearch', 'coffee', [], 60]);
  assert.deepEqual(memory.listCall('preference', ''), ['MemoryList', 'preference', 100, 0]);
  assert.deepEqual(memory.listCall('', ''), ['MemoryList', '', 100, 0]);
});

test('memory: the meta line shows "used" and "match" only when there are some', () => {
  const e = { kind: 'fact', importance: 0.6, source: '', created: NOW - 5 * 60000, hits: 0 };
  assert.equal(memory.entryMeta(e, NOW), 'fact · importance 0.60 · user · 5 min ago');
  assert.equal(memory.entryMeta({ ...e, source: 'chat', hits: 3, score: 0.4567 }, NOW),
    'fact · importance 0.60 · chat · 5 min ago · used 3× · match 0.46');
  assert.equal(memory.kindColour('preference'), '#FFB35C');
  assert.equal(memory.kindColour('odd'), '#999');
});

test('reminders: a fired one reads "done", a pending one how far away it is', () => {
  const at = NOW + 20 * 60000;
  assert.match(notes.reminderMeta({ at, fired: false }, NOW), / · in 20 min$/);
  assert.match(notes.reminderMeta({ at, fired: true }, NOW), / · done$/);
});

test('graph tiles: zeros and level 1 without statistics; pending before the loop state', () => {
  assert.deepEqual(graph.statTiles(null).map(([v]) => v), ['0', '0', '0', '0', 'Level 1']);
  assert.equal(graph.statTiles(null)[4][1], 'idle');
  assert.equal(graph.statTiles({ pending: 3, loopRunning: true, level: 2 })[4][1], '3 pending');
  assert.equal(graph.statTiles({ pending: 0, loopRunning: true })[4][1], 'learning loop on');
  assert.equal(graph.statTiles({ knowledge: 12345 })[0][0], (12345).toLocaleString());
});

test('coding tree: 2000 entries show 1500 rows and 500 more; indent by depth; folders marked', () => {
  const entries = [];
  for (let i = 0; i < 2000; i++) entries.push({ name: 'f' + i, rel: 'src/f' + i, dir: false });
  const { rows, more } = coding.treeRows(entries);
  assert.equal(rows.length, 1500);
  assert.equal(more, 500);
  assert.equal(rows[0].indent, 18);
  const small = coding.treeRows([{ name: 'src', rel: 'src', dir: true }, { name: 'a.c', rel: 'src/deep/a.c' }]);
  assert.deepEqual(small.rows.map((r) => [r.indent, r.label]), [[6, '▸ src'], [30, 'a.c']]);
  assert.equal(small.more, 0);
  assert.equal(coding.stepText({ ok: false, error: 'x'.repeat(500) }).length, 400);
  assert.equal(coding.stepText({ ok: true, output: 'done' }), 'done');
});

test('graph page: leaving while the first calls still run starts no drawing', async () => {
  const bridge = await import('../../frontend/src/js/core/bridge.js');
  const answers = [];
  const wait = () => new Promise((resolve) => answers.push(resolve));
  globalThis.API = {
    BriselStats: wait,
    BriselGraph: wait,
    BriselKnowledge: wait,
  };
  let frames = 0;
  globalThis.requestAnimationFrame = () => ++frames;
  try {
    assert.equal(await bridge.connect(), 'bound');
    const main = document.createElement('main');
    document.body.appendChild(main);
    const cleanup = graph.graphPage(main);
    assert.equal(typeof cleanup, 'function');
    cleanup();
    for (const answer of answers) answer({ nodes: [{ id: 'a', freq: 1 }], edges: [] });
    await new Promise((r) => setImmediate(r));
    await new Promise((r) => setImmediate(r));
    assert.equal(answers.length, 2, 'the list is not loaded either');
    assert.equal(frames, 0);
  } finally {
    delete globalThis.API;
    delete globalThis.requestAnimationFrame;
  }
});

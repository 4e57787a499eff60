import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  NAV, errorReporter, eventToast, toastRepeats, modeNote, remoteQuestion, resolvePage, routePill, routerLabel,
  wizardNames,
} from '../../frontend/src/js/core/main_logic.js';
import { MODE_UI } from '../../frontend/src/js/core/state.js';
import { PAGE_IDS } from '../../frontend/src/js/core/pages.js';

test('every navigation entry is a known page', () => {
  const ids = NAV.flatMap(([, items]) => items.map(([id]) => id));
  for (const id of ids) assert.ok(id === 'chat' || PAGE_IDS.includes(id), id);
  assert.equal(new Set(ids).size, ids.length);
});

test('unknown or missing pages open the chat', () => {
  const pages = { memory: () => {} };
  assert.equal(resolvePage('memory', pages), 'memory');
  assert.equal(resolvePage('nope', pages), 'chat');
  assert.equal(resolvePage('toString', pages), 'chat');
  assert.equal(resolvePage('settings', pages), 'chat');
});

test('router and route labels', () => {
  assert.equal(routerLabel({ router: { strategy: 'fixed', provider: 'groq' } }), 'Fixed: groq');
  assert.equal(routerLabel({ router: { strategy: 'fixed' } }), 'Fixed: auto');
  assert.equal(routerLabel({ router: { strategy: 'local-first' } }), 'Local first');
  assert.equal(routerLabel({ router: { strategy: 'quality' } }), 'Best quality');
  assert.equal(routerLabel({ router: { strategy: 'odd' } }), 'Hybrid router');
  assert.deepEqual(routePill({ provider: 'groq', model: '', reason: 'fast' }, {}), { text: 'groq · auto', tip: 'fast' });
  assert.deepEqual(routePill(null, {}), { text: 'Hybrid router', tip: '' });
});

test('the mode note', () => {
  const ask = { ...MODE_UI.ask, label: 'Ask' };
  assert.equal(modeNote('coding', ask), 'Ask mode is read-only — Ardun will not run commands and edit files until you switch to Act or Auto.');
  assert.equal(modeNote('hub', { ...MODE_UI.safe, label: 'Safe' }), 'Safe mode: shell commands and deletions are blocked while working here (send messages).');
  assert.equal(modeNote('coding', { ...MODE_UI.act, label: 'Act' }), null);
  assert.equal(modeNote('chat', ask), null);
});

test('the event table: toasts of the back-end events', () => {
  const ctx = { assistant: 'Zed', page: 'chat' };
  const cases = [
    ['reminder', { id: 'r', text: 'Stretch' }, { text: 'Stretch', title: 'Reminder', ms: 15000, sound: 'notify' }],
    ['notify', { title: '', body: 'Hi' }, { text: 'Hi', title: 'Zed', sound: 'notify' }],
    ['notify', { title: 'Wake word', body: 'paused' }, { text: 'paused', title: 'Wake word', sound: 'notify' }],
    ['proactive', { text: 'Drink water' }, { text: 'Drink water', title: 'Zed suggests', ms: 9000, sound: 'notify' }],
    ['automation:run', { ok: true, rule: { name: 'R' } }, null],
    ['automation:run', { ok: false, output: '', rule: { name: 'R' } }, { text: 'Automation failed', title: 'R', error: true }],
    ['hub:message', { dir: 'in', name: '', contact: '+31', channel: 'telegram', text: 'yo' }, { text: 'yo', title: '+31 · telegram', sound: 'notify' }],
    ['hub:message', { dir: 'out', text: 'x' }, null],
    ['remote:ended', { reason: 'declined' }, null],
    ['remote:ended', { reason: 'timeout' }, { text: 'Screen sharing ended — timeout' }],
    ['remote:ended', {}, null],
    ['update:available', { available: true, skipped: true, latest: '2' }, null],
    ['brain:notice', { kind: 'no-model', text: '' }, null],
    ['create:done', { kind: 'image' }, { text: 'Your file is ready', title: 'Created image', action: { label: 'View', page: 'create' } }],
    ['unknown', {}, null],
  ];
  for (const [name, p, want] of cases) assert.deepEqual(eventToast(name, p, ctx), want, name);
  assert.equal(eventToast('hub:message', { dir: 'in', text: 'x' }, { page: 'hub' }), null, 'no toast on the hub page');
  assert.equal(eventToast('create:done', {}, { page: 'create' }), null);
  const notice = eventToast('brain:notice', { kind: 'provider-error', text: 'down' }, ctx);
  assert.equal(notice.title, 'AI model problem');
  assert.equal(notice.error, true);
  assert.deepEqual(notice.action, { label: 'Fix', page: 'settings', tab: 'models' });
  assert.equal(eventToast('brain:notice', { kind: 'no-model', text: 'add one' }, ctx).error, undefined);
  assert.equal(eventToast('update:ready', { latest: '1.3.0' }, ctx).text, 'Version 1.3.0 is ready to install.');
});

test('the remote-sharing question', () => {
  assert.deepEqual(remoteQuestion({ viewOnly: true }, {}), {
    text: 'One of your devices wants to see your screen.',
    note: 'Only allow this if you started it yourself. You can stop at any time with the Stop button or Ctrl+Alt+S.',
  });
  const q = remoteQuestion({ name: 'Phone' }, { hotkeys: { stop: 'Ctrl+Q' } });
  assert.equal(q.text, 'Phone wants to see and control your screen (mouse and keyboard).');
  assert.ok(q.note.endsWith('Ctrl+Q.'));
});

test('error reports: one every 30 s, cut to 2000 characters', async () => {
  let now = 1000;
  const sent = [];
  const report = errorReporter((t) => sent.push(t), () => now);
  assert.equal(report('x'.repeat(3000)), true);
  now += 29_999;
  assert.equal(report('second'), false);
  now += 1;
  assert.equal(report('third'), true);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(sent.map((t) => t.length), [2000, 5]);
  const failing = errorReporter(() => {
    throw new Error('offline');
  });
  assert.equal(failing('y'), true, 'a failing send is ignored');
});

test('the wizard names', () => {
  assert.deepEqual(wizardNames('  Mira ', '   '), { user: 'Mira', assistant: 'Ardun' });
  assert.deepEqual(wizardNames('', 'Zed'), { user: '', assistant: 'Zed' });
  for (const [u, a] of [['a<b', 'Zed'], ['Mira', 'Z>'], ['`x`', ''], ['Mi\nra', 'Zed']]) {
    assert.deepEqual(wizardNames(u, a), { error: 'Names cannot contain < > or `' }, u + a);
  }
});

test('a fired reminder (a "notify" then a "reminder" event) shows one toast', () => {
  const repeated = toastRepeats(4000);
  const notify = eventToast('notify', { title: 'Reminder', body: 'call mom' });
  const reminder = eventToast('reminder', { text: 'call mom' });
  assert.equal(repeated(notify, 1000), false);
  assert.equal(repeated(reminder, 1200), true);
  // A different text, and the same one once the window has passed, show again.
  assert.equal(repeated(eventToast('reminder', { text: 'water plants' }), 1300), false);
  assert.equal(repeated(reminder, 5000), false);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  argLine, auditView, chipPrefixes, cut, deviceCommand, highlightParts, insertAt, isCameraRequest,
  isStaleDone, learnerWidth, menuPosition, parseMeta, prefixInput, quoteText, reopenLatest,
  shownSource, stepsVerdict, tokenCount, welcomeText,
} from '../../frontend/src/js/pages/chat/chat_logic.js';

test('typed device commands are told from questions that mention them', () => {
  const cases = [
    ['turn off the live camera', { kind: 'live', on: false }],
    ['start the real-time webcam', { kind: 'live', on: true }],
    ['Enable LIVE camera please', { kind: 'live', on: true }],
    ['what is the live camera?', null],
    ['stop looking at the camera', null], // no "live": goes to the assistant as text
    ['please turn on finger drag', { kind: 'fingerdrag', on: true }],
    ["don't use finger-drag", { kind: 'fingerdrag', on: false }],
    ['never use hand tracking again', { kind: 'fingerdrag', on: false }],
    ['what is fingerdrag?', null],
    ['start hand mouse', { kind: 'fingerdrag', on: true }],
  ];
  for (const [text, want] of cases) assert.deepEqual(deviceCommand(text), want, text);
  assert.equal(deviceCommand('turn off the live camera', true), null, 'an attachment makes it a request');
});

test('a camera request needs a camera word and a look word and no off word', () => {
  const cases = [
    ['look at my webcam', true], ['Can you see me through the camera?', true],
    ['stop looking at the camera', false], ['what camera should I buy', false], ['look at this', false],
  ];
  for (const [text, want] of cases) assert.equal(isCameraRequest(text), want, text);
  assert.equal(isCameraRequest('look at my webcam', true), false);
});

test('tool rows: argument line, cut and chip prefixes', () => {
  assert.equal(argLine({ path: 'a.txt', n: 3, deep: { x: 1 } }), 'path=a.txt  n=3  deep={"x":1}');
  const long = argLine({ q: 'x'.repeat(300) });
  assert.equal([...long].length, 201);
  assert.ok(long.endsWith('…'));
  assert.equal(argLine(null), '');
  assert.equal(cut('héllo', 3), 'hél…');
  assert.equal(cut('abc', 3), 'abc');
  assert.deepEqual(chipPrefixes('web.search'), ['web.']);
  assert.deepEqual(chipPrefixes('math.eval'), ['math']);
  assert.deepEqual(chipPrefixes('clock.now'), []);
});

test('token counts accept either naming of the usage record', () => {
  assert.equal(tokenCount({ input: 10, output: 5 }), 15);
  assert.equal(tokenCount({ prompt: 10, completion: 5 }), 15);
  assert.equal(tokenCount({}), 0);
  assert.equal(tokenCount(null), 0);
});

test('the reply verdict follows its steps', () => {
  assert.equal(stepsVerdict([{ ok: true }, { ok: true }]), 'excited');
  assert.equal(stepsVerdict([{ ok: true }, { ok: false }]), 'worried');
  assert.equal(stepsVerdict(null), null);
  assert.equal(stepsVerdict([]), null);
});

test('a late "brain:done" of a stopped turn is stale', () => {
  const stream = { id: 'm2', conv: 'c1' };
  assert.equal(isStaleDone(null, { messageId: 'm2' }), true);
  assert.equal(isStaleDone(stream, { messageId: 'm1', conv: 'c1' }), true);
  assert.equal(isStaleDone(stream, { messageId: 'm2', conv: 'c9' }), true);
  assert.equal(isStaleDone(stream, { messageId: 'm2', conv: 'c1' }), false);
  assert.equal(isStaleDone(stream, { conv: '' }), false, 'a result without ids belongs to the stream');
});

test('transcript helpers: meta, reopening, welcome, sources', () => {
  assert.deepEqual(parseMeta('{"steps":[1]}'), { steps: [1] });
  assert.deepEqual(parseMeta('not json'), {});
  assert.deepEqual(parseMeta(''), {});
  const now = 1_700_000_000_000;
  assert.equal(reopenLatest({ id: 'c', updated: now - 11 * 3600e3 }, now), true);
  assert.equal(reopenLatest({ id: 'c', updated: now - 12 * 3600e3 }, now), false);
  assert.equal(reopenLatest(undefined, now), false);
  assert.equal(welcomeText('', 'Ardun'), 'Hi. I’m Ardun. Ask me anything, or tap a suggestion below.');
  assert.equal(welcomeText('Mira', 'Zed'), 'Hi, Mira. I’m Zed. Ask me anything, or tap a suggestion below.');
  for (const s of ['chat', 'voice', '', undefined]) assert.equal(shownSource(s), true, String(s));
  for (const s of ['bee', 'automation', 'messaging']) assert.equal(shownSource(s), false, s);
});

test('search snippets bold every occurrence, ignoring case, without overlaps', () => {
  assert.deepEqual(highlightParts('Pack the PACK', 'pack'), [
    { text: 'Pack', bold: true }, { text: ' the ', bold: false }, { text: 'PACK', bold: true },
  ]);
  assert.deepEqual(highlightParts('aaaa', 'aa'), [{ text: 'aa', bold: true }, { text: 'aa', bold: true }]);
  assert.deepEqual(highlightParts('<b>x</b>', 'x'), [
    { text: '<b>', bold: false }, { text: 'x', bold: true }, { text: '</b>', bold: false },
  ]);
});

test('audit rows of the status panel', () => {
  const cases = [
    [{ action: 'fs.write', outcome: 'ok', detail: 'a.txt' }, { dot: 'ok', title: 'Fs write', line: 'a.txt' }],
    [{ action: 'approval', outcome: 'denied', actor: 'user' }, { dot: 'bad', title: 'Approval', line: 'user' }],
    [{ action: 'x', outcome: 'denied-by-user' }, { dot: '', title: 'X', line: 'denied-by-user' }],
    [{ actor: 'tool', outcome: 'blocked' }, { dot: 'bad', title: 'Tool', line: 'tool' }],
    [{ action: 'provider-key::_set', outcome: 'allowed' }, { dot: 'ok', title: 'Provider-key set', line: 'allowed' }],
    [{}, { dot: '', title: 'Activity', line: '' }],
  ];
  for (const [row, want] of cases) assert.deepEqual(auditView(row), want, JSON.stringify(row));
});

test('the learner bar', () => {
  assert.equal(learnerWidth(null), 0);
  assert.equal(learnerWidth({ pending: 2, progress: 0.001 }), 4);
  assert.equal(learnerWidth({ pending: 2, progress: 0.5 }), 50);
  assert.equal(learnerWidth({ pending: 0, knowledge: 0 }), 4);
  assert.equal(learnerWidth({ pending: 0, knowledge: 1e9 }), 100);
});

test('the message menu opens above a button near the bottom', () => {
  const win = { width: 1000, height: 800 };
  const menu = { width: 200, height: 240 };
  assert.deepEqual(menuPosition({ left: 500, top: 100, bottom: 126 }, menu, win), { left: 460, top: 132 });
  assert.deepEqual(menuPosition({ left: 500, top: 700, bottom: 726 }, menu, win), { left: 460, top: 454 });
  assert.deepEqual(menuPosition({ left: 990, top: 100, bottom: 126 }, menu, win).left, 792);
  assert.deepEqual(menuPosition({ left: 10, top: 100, bottom: 126 }, menu, win).left, 8);
});

test('composer insertion, quoting and chip prefixes', () => {
  assert.deepEqual(insertAt('hello', 5, 5, 'world'), { value: 'hello world', caret: 11 });
  assert.deepEqual(insertAt('hello ', 6, 6, 'x'), { value: 'hello x', caret: 7 });
  assert.deepEqual(insertAt('', 0, 0, 'x'), { value: 'x', caret: 1 });
  assert.deepEqual(insertAt('a REPLACE b', 2, 9, 'z'), { value: 'a z b', caret: 3 });
  assert.equal(quoteText('one\ntwo'), '> one\n> two\n\n');
  assert.deepEqual(prefixInput('find cats', 'web.'), { value: 'web. find cats', caret: 5 });
  assert.deepEqual(prefixInput('WEB. cats', 'web.'), { value: 'WEB. cats', caret: 5 });
  assert.deepEqual(prefixInput(' cats', 'fs.'), { value: 'fs. cats', caret: 4 });
});

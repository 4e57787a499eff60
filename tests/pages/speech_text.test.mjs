import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  clean,
  composeStyle,
  createSentenceFeeder,
  nearEndMs,
  pauseFor,
  thinkFiller,
} from '../../frontend/src/js/core/speech_text.js';

function feed(pieces, opts) {
  const f = createSentenceFeeder(opts);
  const out = [];
  for (const p of pieces) out.push(...f.push(p));
  return { out, rest: f.finish() };
}

test('clean removes what should not be read aloud', () => {
  const cases = [
    ['**Bold** and *soft* and `x = 1`', 'Bold and soft and x = 1'],
    ['Before\n```js\nlet a = 1;\n```\nafter', 'Before (code block) after'],
    ['See [the docs](https://example.test/a) or https://example.test/b now', 'See the docs or a link now'],
    ['# Title\n- one\n* two\n+ three\n12. four\n3) five', 'Title one two three four five'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', ''],
    ['Above\n---\nBelow\n***', 'Above Below'],
    ['Nice 🎉 work ☀ done ✅', 'Nice work done'],
    ['  lots   of\n\n space\t ', 'lots of space'],
  ];
  for (const [input, want] of cases) assert.equal(clean(input), want, input);
  assert.equal(clean('a '.repeat(3000)).length, 2400);
});

test('sentences are cut where they end, not at abbreviations or numbers', () => {
  const cases = [
    [['Mr. Smith arrived. He sat down.'], ['Mr. Smith arrived.', 'He sat down.'], []],
    [['Pi is 3.14 today.'], ['Pi is 3.14 today.'], []],
    [['It costs 3. Then more.'], ['It costs 3.', 'Then more.'], []],
    [['See e.g. the docs.'], ['See e.g. the docs.'], []],
    [['I met J. R. Smith there. '], ['I met J. R. Smith there.'], []],
    [['Apples, pears, etc. and so on. Done'], ['Apples, pears, etc. and so on.'], ['Done']],
    [['Hi.'], [], ['Hi.']],
    [['"Really?" she asked. Ok'], ['"Really?" she asked.'], ['Ok']],
    [['Wait… what? Yes!'], ['Wait… what?', 'Yes!'], []],
    [['Wait… What? Yes!'], ['Wait…', 'What?', 'Yes!'], []],
    [['A first line\nand a second'], ['A first line'], ['and a second']],
    [['Hello wor', 'ld. Next one'], ['Hello world.'], ['Next one']],
  ];
  for (const [pieces, sentences, rest] of cases) {
    const got = feed(pieces);
    assert.deepEqual(got.out, sentences, pieces.join('|'));
    assert.deepEqual(got.rest, rest, pieces.join('|'));
  }
});

test('code fences are dropped from the stream, even split across pieces', () => {
  const cases = [
    [['Here it is: ``', '`js\nconst a = 1;\n```\nThat is all.'], ['Here it is:', 'That is all.'], []],
    [['Look. ```py\nprint(1)\n', 'more code. Really.'], ['Look.'], []],
    [['Use `', 'x` here. Done.'], ['Use x here.', 'Done.'], []],
    [['Tick at the end `'], [], ['Tick at the end `']],
  ];
  for (const [pieces, sentences, rest] of cases) {
    const got = feed(pieces);
    assert.deepEqual(got.out, sentences, pieces.join('|'));
    assert.deepEqual(got.rest, rest, pieces.join('|'));
  }
});

test('a long run without punctuation is forced out', () => {
  const words = Array.from({ length: 60 }, (_, i) => `w${String(i).padStart(3, '0')}`).join(' ');
  const long = words.slice(0, 300); // 300 characters, blanks every 5
  const f = createSentenceFeeder();
  const [piece, ...more] = f.push(long);
  assert.equal(more.length, 0);
  const lastBlank = long.lastIndexOf(' ', 240);
  assert.equal(piece, long.slice(0, lastBlank));
  assert.deepEqual(f.finish(), [long.slice(lastBlank + 1)]);

  // No blank after position 80: the comma is used, else a hard cut at maxLen - 20.
  const commas = 'x'.repeat(100) + ',' + 'y'.repeat(199);
  assert.deepEqual(createSentenceFeeder().push(commas), ['x'.repeat(100) + ',']);
  const solid = 'z'.repeat(300);
  assert.deepEqual(createSentenceFeeder().push(solid), ['z'.repeat(240)]);
  assert.deepEqual(createSentenceFeeder().push(''), []);
});

test('a long streamed reply stays linear', () => {
  const reply = 'This is one plain sentence of a long reply. '.repeat(5000); // ~220 KB
  const f = createSentenceFeeder();
  const t0 = performance.now();
  let n = f.push(reply).length;
  n += f.finish().length;
  const ms = performance.now() - t0;
  assert.equal(n, 5000);
  console.log(`# feeder: 220 KB in one piece: ${ms.toFixed(1)} ms`);
});

test('composeStyle joins base, tone, mood and the ending cue', () => {
  const WARM = 'Speak warmly and affectionately, like talking with a close friend.';
  const cases = [
    [{ mode: 'warm', mood: 'happy', text: 'Really?' },
      `${WARM} Sound cheerful and warm. Ask it like a real question, with a gentle rise at the end.`],
    [{ base: '  Be   brief. ', text: 'I am so sorry about that.' }, 'Be brief. Sound sincere and gentle.'],
    [{ text: "I’m sorry" }, 'Sound sincere and gentle.'],
    [{ text: 'Unfortunately it failed!' }, 'Sound sincere and gentle.'],
    [{ text: 'We did it!' }, 'Say it with conviction.'],
    [{ text: 'Well…"' }, 'Let it trail off softly.'],
    [{ text: 'Is it?!' }, 'Ask it like a real question, with a gentle rise at the end.'],
    [{ mode: 'auto', mood: 'idle', text: 'Plain.' }, ''],
    [{}, ''],
  ];
  for (const [rec, want] of cases) assert.equal(composeStyle(rec), want, JSON.stringify(rec));
  const long = composeStyle({ base: 'word '.repeat(200) });
  assert.ok(long.length <= 500 && !long.endsWith(' '));
});

test('pauses, fillers and the follow-up moment', () => {
  const pauses = [
    ['Wait…', 'sleeping', 420],
    ['Done!', 'excited', 120],
    ['Why?)', '', 200],
    ['Note:', '', 140],
    ['Fine.', 'unknown', 110],
  ];
  for (const [s, mood, ms] of pauses) assert.equal(pauseFor(s, mood), ms, s);
  const fillers = [[0, 'Hmm, let me think…'], [0.3, 'One sec…'], [1, 'Okay, thinking…'], [7, 'Okay, thinking…'], ['x', 'Hmm, let me think…'], [NaN, 'Hmm, let me think…']];
  for (const [seed, want] of fillers) assert.equal(thinkFiller(seed), want, String(seed));
  const ends = [[2, 1700], [0, 0], [-1, 0], ['3', 0], [NaN, 0]];
  for (const [sec, ms] of ends) assert.equal(nearEndMs(sec), ms, String(sec));
});

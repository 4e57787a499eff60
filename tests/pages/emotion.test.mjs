import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CAPTIONS, Emotion, feel } from '../../frontend/src/js/core/emotion.js';

test('feel picks the dominant mood of a text', () => {
  const cases = [
    ['', ''],
    ['thanks!', 'love'], // love 2
    ['cool', 'happy'], // happy 1
    ['maybe', ''], // thinking 0.8 is below 1
    ['hmm hmm, maybe', 'thinking'], // 2.4
    ['wow!!', 'surprised'], // 1.4 + 0.5
    ['thank you, but there is an error', 'love'], // love 2 beats worried 1.2
    ['great', 'happy'],
    ['great, awesome', 'excited'], // excited 1.6 beats happy 1
    ['it failed again, sorry', 'worried'],
    ['this is stupid and useless', 'annoyed'],
    ['good night!', 'sleeping'], // sleeping 2.5 beats happy's "good"
    ['GOODNIGHT', 'sleeping'],
    ['What?!', 'surprised'],
    ['🎉', 'excited'],
    ['I <3 it', 'love'],
    ['ill-timed but cool', 'worried'], // worried 1.2 beats happy 1
    ['the weather today', ''],
  ];
  for (const [text, want] of cases) assert.equal(feel(text), want, text);
});

test('feel: ties keep the earlier row, exclamations only lift excited and surprised', () => {
  // happy ×3 = 3 against annoyed ×2 = 3: happy is earlier.
  assert.equal(feel('good good good, ugh ugh'), 'happy');
  // "!!!!" adds 1 to surprised (2.4) but nothing to happy (3).
  assert.equal(feel('nice nice nice, wow!!!!'), 'happy');
  assert.equal(feel('nice, wow!!!!'), 'surprised');
  // Only the first 4000 characters count.
  assert.equal(feel('x'.repeat(4000) + ' thanks'), '');
  assert.equal(feel(null), '');
});

// A clock and timers the test moves by hand.
function fakeEnv(start) {
  const env = {
    t: start,
    timers: new Map(),
    nextId: 1,
    pick: 0,
    fired: 0, // timers run
    now: () => env.t,
    random: () => env.pick,
    setInterval: (fn, ms) => env.add(fn, ms, true),
    clearInterval: (id) => env.timers.delete(id),
    setTimeout: (fn, ms) => env.add(fn, ms, false),
    clearTimeout: (id) => env.timers.delete(id),
    add(fn, ms, repeat) {
      const id = env.nextId++;
      env.timers.set(id, { fn, ms, at: env.t + ms, repeat });
      return id;
    },
    // Moves the clock, firing due timers in order.
    advance(ms) {
      const end = env.t + ms;
      for (;;) {
        let due = null;
        for (const [id, tm] of env.timers) if (tm.at <= end && (!due || tm.at < due[1].at)) due = [id, tm];
        if (!due) break;
        const [id, tm] = due;
        env.t = tm.at;
        env.fired++;
        if (tm.repeat) tm.at += tm.ms;
        else env.timers.delete(id);
        tm.fn();
      }
      env.t = end;
    },
  };
  return env;
}

const DAY = new Date(2026, 5, 10, 14, 0, 0).getTime(); // local 14:00
const NIGHT = new Date(2026, 5, 10, 23, 30, 0).getTime(); // local 23:30

function engine(start = DAY) {
  const env = fakeEnv(start);
  const seen = [];
  const e = new Emotion((m) => seen.push(m), env);
  return { e, env, seen };
}

test('the baseline turns idle and then sleeping, sooner at night; a poke wakes with surprise', () => {
  for (const [start, idleAfter, sleepAfter] of [[DAY, 90000, 300000], [NIGHT, 45000, 120000]]) {
    const { e, env, seen } = engine(start);
    assert.deepEqual(seen, ['happy']);
    env.advance(idleAfter);
    assert.equal(e.current, 'happy', 'idle only after more than the limit');
    env.advance(1000);
    assert.equal(e.current, 'idle');
    env.advance(sleepAfter - idleAfter);
    assert.equal(e.current, 'sleeping');
    e.poke();
    assert.equal(e.current, 'surprised');
    env.advance(1000);
    assert.equal(e.current, 'surprised');
    env.advance(1000);
    assert.equal(e.current, 'happy');
    assert.deepEqual(seen, ['happy', 'idle', 'sleeping', 'surprised', 'happy']);
    e.destroy();
    assert.equal(env.timers.size, 0);
  }
});

test('the engine wakes only when the mood can change: none a second, the night on the hour', () => {
  const { e, env, seen } = engine();
  env.advance(2 * 3600 * 1000);
  assert.deepEqual(seen, ['happy', 'idle', 'sleeping']);
  // Four limits of the baseline and the two full hours, against 7,200 one-second ticks.
  assert.ok(env.fired <= 6, `${env.fired} wake-ups in two quiet hours`);
  assert.equal(env.timers.size, 1, 'one timer at a time');
  e.destroy();
  assert.equal(env.timers.size, 0);

  // Idle since 22:57:30: the night's shorter limit puts it to sleep as 23:00 strikes.
  const late = engine(new Date(2026, 5, 10, 22, 57, 30).getTime());
  late.env.advance(150000 - 1);
  assert.equal(late.e.current, 'idle');
  late.env.advance(1);
  assert.equal(late.e.current, 'sleeping');

  // Input moves the limits on; a reaction ends on time without a tick.
  const { e: e2, env: env2 } = engine();
  env2.advance(80000);
  e2.poke();
  env2.advance(80000);
  assert.equal(e2.current, 'happy', 'input restarts the count to idle');
  e2.react('love', 1500);
  env2.advance(1500);
  assert.equal(e2.current, 'happy');
});

test('activities outrank reactions; thinking lets only dizzy and worried through', () => {
  const { e, env } = engine();
  e.activity('speaking', true);
  e.listen(true);
  assert.equal(e.current, 'listening', 'a wake word during speech shows listening');
  e.listen(false);
  assert.equal(e.current, 'speaking');
  e.activity('speaking', false);

  e.signal('thinking');
  e.react('happy');
  assert.equal(e.current, 'thinking');
  e.react('worried');
  assert.equal(e.current, 'worried', 'an approval request shows through thinking');
  env.advance(5000);
  assert.equal(e.current, 'thinking');
  e.react('happy');
  e.signal('idle');
  assert.equal(e.current, 'happy', 'the happy reaction shows once thinking ends');
});

test('a listen never switched off ends after its time-out', () => {
  const { e, env } = engine();
  e.listen(true, 3000);
  e.listen(true); // replaces the earlier safety timer: 12 s from now
  env.advance(11000);
  assert.equal(e.current, 'listening');
  env.advance(1000);
  assert.equal(e.current, 'happy');
});

test('reactions last by expressiveness and respect automatic emotions', () => {
  for (const [expressiveness, lasts] of [[0, 2200], [0.7, 4860], [1, 6000], [9, 6000]]) {
    const { e, env } = engine();
    e.configure({ expressiveness });
    e.react('surprised');
    env.advance(lasts - 1);
    e.update();
    assert.equal(e.current, 'surprised', String(expressiveness));
    env.advance(1);
    e.update();
    assert.equal(e.current, 'happy', String(expressiveness));
  }

  const { e, env } = engine();
  e.configure({ autoEmotions: false });
  env.advance(10 * 60000);
  assert.equal(e.current, 'happy', 'no sleeping while automatic emotions are off');
  assert.equal(e.hear('thank you so much'), 'love');
  assert.equal(e.current, 'happy', 'hearing does nothing');
  for (const [mood, shows] of [['love', false], ['annoyed', false], ['dizzy', true], ['worried', true], ['excited', true]]) {
    e.react(mood, 1000);
    assert.equal(e.current, shows ? mood : 'happy', mood);
    env.advance(1000);
  }
  e.configure(undefined); // a missing record changes nothing
  assert.equal(e.auto, false);
});

test('signals of the back end', () => {
  const cases = [
    ['sleepy', 'sleeping'],
    ['speaking', 'thinking'],
    ['listening', 'listening'],
    ['dizzy', 'dizzy'],
    ['annoyed', 'annoyed'],
    ['happy', 'happy'],
  ];
  for (const [signal, shows] of cases) {
    const { e } = engine();
    e.signal(signal);
    assert.equal(e.current, shows, signal);
  }
  const { e } = engine();
  e.signal('thinking');
  e.signal('dizzy');
  assert.equal(e.activities.has('thinking'), false);
  e.signal('sleepy');
  assert.equal(e.reaction.mood, 'sleeping');
});

test('hearing: sleepy words last 9 s, others the default', () => {
  const { e, env } = engine();
  assert.equal(e.hear('the weather', 'user'), '');
  assert.equal(e.hear('good night!', 'user'), 'sleeping');
  env.advance(8999);
  e.update();
  assert.equal(e.current, 'sleeping');
  env.advance(1);
  e.update();
  assert.equal(e.current, 'happy');
  assert.equal(e.hear('this is useless', 'assistant'), 'annoyed');
  assert.equal(e.current, 'annoyed');
});

test('five clicks within two seconds make the character dizzy for 2.6 s', () => {
  const { e, env } = engine();
  const got = [];
  for (const pick of [0, 0.3, 0.6, 0.9, 0]) {
    env.pick = pick;
    got.push(e.clicked());
    env.advance(400);
  }
  assert.deepEqual(got, ['love', 'happy', 'excited', 'surprised', 'dizzy']);
  env.advance(2600 - 400 - 1);
  e.update();
  assert.equal(e.current, 'dizzy');
  env.advance(1);
  e.update();
  assert.equal(e.current, 'happy');

  // Slow clicks never add up.
  for (let i = 0; i < 6; i++) {
    env.pick = 0.99;
    assert.equal(e.clicked(), 'surprised');
    env.advance(700);
  }
});

test('captions', () => {
  const { e } = engine();
  assert.equal(Object.keys(CAPTIONS).length, 12);
  assert.equal(e.caption(), 'Happy to help');
  assert.equal(e.caption('nonsense'), 'Happy to help');
  assert.equal(e.caption('toString'), 'Happy to help');
  e.configure({ assistantName: 'Pip' });
  assert.equal(e.caption('sleeping'), 'Resting. Say “Hey Pip”');
  e.configure({});
  assert.equal(e.caption('sleeping'), 'Resting. Say “Hey Ardun”');
});

test('a failing apply callback is logged and the engine keeps going', () => {
  const env = fakeEnv(DAY);
  const errors = [];
  const orig = console.error;
  console.error = (...a) => errors.push(a);
  try {
    const e = new Emotion(() => {
      throw new Error('boom');
    }, env);
    e.react('excited');
    assert.equal(e.current, 'excited');
    assert.equal(errors.length, 2);
  } finally {
    console.error = orig;
  }
});

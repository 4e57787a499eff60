import { test } from 'node:test';
import assert from 'node:assert/strict';

import { connect } from '../../frontend/src/js/core/bridge.js';

// A Web Audio stand-in that records the graph: oscillators with their frequencies, gains with
// their scheduled values, and what is connected to what.
class Param {
  constructor(value) {
    this.value = value;
    this.events = [];
  }
  setValueAtTime(v, t) {
    this.events.push(['set', v, t]);
  }
  exponentialRampToValueAtTime(v, t) {
    this.events.push(['exp', v, t]);
  }
  setTargetAtTime(v, t, tc) {
    this.events.push(['target', v, t, tc]);
  }
  cancelScheduledValues(t) {
    this.events.push(['cancel', t]);
  }
}

class Node {
  constructor(ac, kind) {
    this.ac = ac;
    this.kind = kind;
    this.outputs = [];
    ac.nodes.push(this);
  }
  connect(n) {
    this.outputs.push(n);
  }
  disconnect() {
    this.outputs = [];
    this.disconnected = true;
  }
}

class FakeAudioContext {
  static made = [];
  constructor() {
    this.nodes = [];
    this.currentTime = 10;
    this.state = 'suspended';
    this.resumed = 0;
    this.destination = { kind: 'destination' };
    FakeAudioContext.made.push(this);
  }
  resume() {
    this.resumed++;
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.state = 'suspended';
    return Promise.resolve();
  }
  createGain() {
    return Object.assign(new Node(this, 'gain'), { gain: new Param(1) });
  }
  createBiquadFilter() {
    return Object.assign(new Node(this, 'filter'), { type: '', frequency: new Param(350) });
  }
  createOscillator() {
    return Object.assign(new Node(this, 'osc'), {
      type: 'sine',
      frequency: new Param(440),
      start(t) {
        this.started = t;
      },
      stop(t) {
        this.stopped = t ?? 'now';
      },
    });
  }
  get oscillators() {
    return this.nodes.filter((n) => n.kind === 'osc');
  }
}

// A document that only keeps listeners, and a button to press.
function fakeDocument() {
  const listeners = [];
  return {
    listeners,
    addEventListener: (type, fn, opts) => listeners.push({ type, fn, opts }),
    press(target) {
      for (const l of [...listeners]) {
        if (l.type !== 'pointerdown') continue;
        if (l.opts?.once) listeners.splice(listeners.indexOf(l), 1);
        l.fn({ target });
      }
    },
  };
}
const button = { closest: (sel) => (sel === 'button' ? button : null) };
const plain = { closest: () => null };

let fresh = 0;
// A new copy of the module, with a new document and no audio context yet.
async function load() {
  globalThis.AudioContext = FakeAudioContext;
  FakeAudioContext.made = [];
  globalThis.document = fakeDocument();
  return import(`../../frontend/src/js/core/sound.js?copy=${fresh++}`);
}
const audio = () => FakeAudioContext.made[0];
const master = () => audio().nodes[0];
// Frequencies of the oscillators started since `from`, in order.
const played = (from = 0) => audio().oscillators.slice(from).map((o) => o.frequency.events[0][1]);

test('nothing sounds in a plain browser before the user has interacted', async () => {
  const s = await load();
  s.playSound('success');
  s.startBGM();
  assert.equal(FakeAudioContext.made.length, 0);
  document.press(plain);
  s.playSound('success');
  assert.deepEqual(played(), [784, 1047]);
  assert.equal(master().gain.value, 0.6, 'the master gain starts at the volume');
  assert.equal(audio().resumed, 1, 'a suspended context is resumed on use');
});

test('button presses click; unknown sounds click; the sound table', async () => {
  const s = await load();
  document.press(button);
  const click = audio().oscillators[0];
  assert.equal(click.type, 'triangle');
  assert.deepEqual(played(), [880]);
  // Envelope: from the floor up to the peak in 8 ms, down to the floor at the end; stop 50 ms on.
  const env = click.outputs[0];
  assert.deepEqual(env.gain.events, [['set', 0.0001, 10], ['exp', 0.07, 10.008], ['exp', 0.0001, 10.05]]);
  assert.equal(click.stopped, 10 + 0.05 + 0.05);
  assert.equal(env.outputs[0], master());
  document.press(plain);
  assert.equal(audio().oscillators.length, 1, 'only presses on buttons click');

  const cases = [
    ['nonsense', [880]],
    ['toString', [880]],
    ['send', [520]],
    ['receive', [660, 990]],
    ['wake', [523, 659, 784]],
    ['error', [300, 220]],
    ['approval', [740, 740]],
    ['startup', [523, 659, 784, 1047, 262]],
    ['shutdown', [1047, 784, 659, 523]],
  ];
  for (const [name, freqs] of cases) {
    const from = audio().oscillators.length;
    s.playSound(name);
    assert.deepEqual(played(from), freqs, name);
  }
  const sweep = audio().oscillators.find((o) => o.frequency.events[0][1] === 300);
  assert.deepEqual(sweep.frequency.events[1], ['exp', 200, 10.16]);
  assert.equal(sweep.type, 'square');
});

test('configure: volume, sounds on/off, mistyped members ignored', async () => {
  const s = await load();
  document.press(plain);
  s.playSound('click');
  const cases = [
    [{ volume: 1.7 }, 1, true],
    [{ volume: '0.2' }, 1, true],
    [{ volume: -1 }, 0, true],
    [{ volume: Number.NaN }, 0, true],
    [{ volume: 0.4, sounds: false }, 0.4, false],
    [{ sounds: 'yes' }, 0.4, false],
    [{}, 0.4, false],
    [null, 0.4, false],
    [{ sounds: true }, 0.4, true],
  ];
  for (const [opts, gain, sounds] of cases) {
    s.configure(opts);
    assert.equal(master().gain.value, gain, JSON.stringify(opts));
    const from = audio().oscillators.length;
    s.playSound('notify');
    assert.equal(audio().oscillators.length > from, sounds, JSON.stringify(opts));
  }
});

test('music: one loop, fades in and out, follows only bgm', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  const s = await load();
  s.configure({ sounds: false, bgm: true }); // wanted before any interaction
  assert.equal(FakeAudioContext.made.length, 0);
  document.press(plain);
  const voices = () => audio().oscillators.filter((o) => o.frequency.value !== 0.08);
  assert.equal(voices().length, 3, 'the first press starts the wanted music');
  s.configure({ bgm: true });
  s.startBGM();
  assert.equal(audio().oscillators.length, 4, 'three voices and the modulator, once');

  const [v0, v1, v2] = voices();
  assert.deepEqual([v0, v1, v2].map((v) => v.frequency.events[0]), [['set', 261.6, 10], ['set', 329.6, 10], ['set', 392, 10]]);
  t.mock.timers.tick(6000);
  assert.deepEqual(v0.frequency.events[1], ['target', 220, 10, 1.2]);
  t.mock.timers.tick(3 * 6000);
  assert.deepEqual(v0.frequency.events.at(-1), ['target', 261.6, 10, 1.2], 'the loop wraps to C major');

  const out = audio().nodes.find((n) => n.kind === 'gain' && n.gain.events[1]?.[1] === 0.05);
  assert.deepEqual(out.gain.events.slice(0, 2), [['set', 0.0001, 10], ['exp', 0.05, 13]]);
  const filter = audio().nodes.find((n) => n.kind === 'filter');
  assert.deepEqual([filter.type, filter.frequency.value, filter.outputs[0]], ['lowpass', 900, out]);

  s.configure({ bgm: false });
  assert.deepEqual(out.gain.events.at(-1), ['target', 0.0001, 10, 0.4]);
  assert.equal(v0.stopped, undefined);
  t.mock.timers.tick(1500);
  assert.ok(voices().every((v) => v.stopped) && out.disconnected);
  const events = v0.frequency.events.length;
  t.mock.timers.tick(12000);
  assert.equal(v0.frequency.events.length, events, 'the chord timer is gone');
  s.stopBGM(); // off while off: nothing
  s.configure({ bgm: true });
  assert.equal(audio().oscillators.length, 8, 'a new loop after a stop');
  s.stopBGM();
  t.mock.timers.tick(1500);
});

test('the audio context rests two seconds after the last sound and while no music plays', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  const s = await load();
  document.press(button); // the click (0.1 s with its tail) makes the context
  const ac = audio();
  assert.equal(ac.state, 'running');
  t.mock.timers.tick(2050);
  assert.equal(ac.state, 'running', 'not before two seconds after the click has ended');
  t.mock.timers.tick(100);
  assert.equal(ac.state, 'suspended');

  // The next sound resumes it; a later one puts the rest off again.
  s.playSound('startup'); // sounds until 0.95 s
  assert.equal(ac.state, 'running');
  t.mock.timers.tick(2000);
  ac.currentTime += 2;
  s.playSound('click');
  t.mock.timers.tick(2050);
  assert.equal(ac.state, 'running');
  t.mock.timers.tick(100);
  assert.equal(ac.state, 'suspended');
  assert.equal(ac.resumed, 2);

  // Music keeps it running for as long as it plays.
  s.configure({ bgm: true });
  assert.equal(ac.state, 'running');
  t.mock.timers.tick(60000);
  assert.equal(ac.state, 'running');
  s.configure({ bgm: false });
  ac.currentTime += 60;
  t.mock.timers.tick(1500); // the voices stop
  t.mock.timers.tick(2000 - 10);
  assert.equal(ac.state, 'running', 'the fade-out is not cut');
  t.mock.timers.tick(20);
  assert.equal(ac.state, 'suspended');
  assert.equal(FakeAudioContext.made.length, 1, 'one context throughout');
});

test('the desktop window makes its audio at once; no audio support plays nothing', async () => {
  globalThis.API = {};
  assert.equal(await connect(), 'bound');
  const s = await load();
  s.playSound('startup');
  assert.equal(audio().oscillators.length, 5);

  const s2 = await load();
  delete globalThis.AudioContext;
  s2.playSound('startup');
  s2.configure({ bgm: true });
  assert.equal(FakeAudioContext.made.length, 0);
});

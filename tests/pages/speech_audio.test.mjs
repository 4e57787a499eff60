// The speech output's audio context: made on the first clip, suspended two seconds after the last
// clip has ended (a running context keeps its audio threads waking), resumed by the next clip.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const timers = new Map();
let nextTimer = 1;
let now = 0;
globalThis.setTimeout = (fn, ms) => {
  timers.set(nextTimer, { fn, at: now + Math.max(0, ms ?? 0) });
  return nextTimer++;
};
globalThis.clearTimeout = (id) => timers.delete(id);
// Runs the timers due within `ms` of fake time.
function advance(ms) {
  const end = now + ms;
  for (;;) {
    const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
    if (!due) break;
    timers.delete(due[0]);
    now = due[1].at;
    due[1].fn();
  }
  now = end;
}
globalThis.requestAnimationFrame = () => 1;
globalThis.cancelAnimationFrame = () => {};
globalThis.fetch = () => Promise.reject(new Error('offline'));

class Node {
  constructor() {
    this.gain = { value: 1, setTargetAtTime() {} };
    this.frequency = { value: 0 };
    this.Q = { value: 0 };
    this.playbackRate = { value: 1 };
  }
  connect() {}
  disconnect() {}
}
const sources = [];
class FakeAudioContext {
  constructor() {
    this.state = 'running';
    this.resumed = 0;
    this.suspended = 0;
    this.sampleRate = 48000;
    this.currentTime = 0;
    this.destination = new Node();
    FakeAudioContext.made.push(this);
  }
  resume() {
    this.resumed++;
    this.state = 'running';
    return Promise.resolve();
  }
  suspend() {
    this.suspended++;
    this.state = 'suspended';
    return Promise.resolve();
  }
  decodeAudioData() {
    return Promise.resolve({ duration: 1 });
  }
  createBufferSource() {
    const n = Object.assign(new Node(), { start() {}, stop() {} });
    sources.push(n);
    return n;
  }
  createAnalyser() {
    return Object.assign(new Node(), { fftSize: 0, getFloatTimeDomainData() {} });
  }
  createGain() {
    return new Node();
  }
  createBiquadFilter() {
    return new Node();
  }
}
FakeAudioContext.made = [];
globalThis.window = { AudioContext: FakeAudioContext };

const v = await import('../../frontend/src/js/core/speech.js');
const CLIP = 'data:audio/mpeg;base64,SUQzAwAAAAAA';
const settle = () => new Promise((r) => setImmediate(r));

// Plays one clip to its end.
async function playClip() {
  const played = v.playDataUrl(CLIP);
  while (sources.length === 0 || sources.at(-1).ended) await settle();
  const src = sources.at(-1);
  src.ended = true;
  src.onended();
  await played;
}

test('the audio context is suspended after the last clip and resumed by the next', async () => {
  await playClip();
  const [ctx] = FakeAudioContext.made;
  assert.equal(ctx.state, 'running');
  advance(1900);
  assert.equal(ctx.suspended, 0, 'still running shortly after the clip');
  advance(200);
  assert.equal(ctx.state, 'suspended', 'suspended two seconds after the clip');

  // The next clip resumes it; a clip that starts within the two seconds keeps it running.
  await playClip();
  assert.equal(ctx.resumed, 1);
  advance(1000);
  await playClip();
  advance(1500);
  assert.equal(ctx.suspended, 1, 'not suspended between two clips');
  advance(600);
  assert.equal(ctx.suspended, 2);

  // A clip stopped midway ends the same way; only one context is ever made.
  const played = v.playDataUrl(CLIP);
  while (ctx.state !== 'running') await settle();
  while (v.speaking() === false) await settle();
  v.stopSpeaking();
  await played;
  advance(2100);
  assert.equal(ctx.state, 'suspended');
  assert.equal(FakeAudioContext.made.length, 1);
  assert.equal(timers.size, 0, 'nothing left to wake the page');
});

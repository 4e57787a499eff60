// UI sounds and background music, synthesised in the page with Web Audio: no audio files, no
// network. Owns the page's one audio context and master gain, the named interface sounds
// (`playSound`) and the soft four-chord ambient loop (`startBGM`, `stopBGM`); `configure` takes
// the settings `sounds`, `volume` and `bgm` and is called by the framework on every change.
// The context is suspended two seconds after the last sound has ended while no music plays, and
// resumed by the next sound.
// Calls: no bridge methods (only asks the bridge whether this is the desktop window). Events: on
// import, two document-wide "pointerdown" listeners in the capture phase (a click on every button
// press; wanted music starts on the first press) and one "keydown" that records interaction.

import { isDesktop } from './bridge.js';

const FLOOR = 0.0001; // exponential ramps cannot reach 0
const MUSIC_GAIN = 0.05;
const MUSIC_FADE_IN_S = 3;
const MUSIC_FADE_OUT_TC_S = 0.4;
const MUSIC_STOP_MS = 1500; // after the fade-out has died away
const CHORD_MS = 6000;
const GLIDE_TC_S = 1.2;
const VOICE_GAIN = 0.33;
const FILTER_HZ = 900;
const LFO_HZ = 0.08;
const LFO_DEPTH_HZ = 300;
// Quiet this long after the last sound has ended (and no music), the audio context is suspended:
// a running context keeps the audio threads waking many times a second even in silence.
const SUSPEND_AFTER_MS = 2000;

// Tones: [frequency Hz, start s, duration s, options {type, gain, to}].
const SOUNDS = {
  click: [[880, 0, 0.05, { type: 'triangle', gain: 0.07 }]],
  send: [[520, 0, 0.12, { gain: 0.12, to: 900 }]],
  receive: [[660, 0, 0.1, { gain: 0.1 }], [990, 0.08, 0.16, { gain: 0.09 }]],
  wake: [
    [523, 0, 0.12, { gain: 0.12 }], [659, 0.09, 0.12, { gain: 0.12 }],
    [784, 0.18, 0.22, { gain: 0.12 }],
  ],
  error: [
    [300, 0, 0.16, { type: 'square', gain: 0.06, to: 200 }],
    [220, 0.15, 0.22, { type: 'square', gain: 0.05 }],
  ],
  success: [[784, 0, 0.1, { gain: 0.1 }], [1047, 0.1, 0.25, { gain: 0.1 }]],
  notify: [
    [988, 0, 0.12, { type: 'triangle', gain: 0.1 }],
    [1319, 0.12, 0.2, { type: 'triangle', gain: 0.08 }],
  ],
  approval: [
    [740, 0, 0.12, { type: 'triangle', gain: 0.1 }],
    [740, 0.18, 0.12, { type: 'triangle', gain: 0.1 }],
  ],
  startup: [
    [523, 0, 0.5, { gain: 0.09 }], [659, 0.11, 0.5, { gain: 0.09 }],
    [784, 0.22, 0.5, { gain: 0.09 }], [1047, 0.33, 0.5, { gain: 0.09 }],
    [262, 0, 0.9, { type: 'triangle', gain: 0.05 }],
  ],
  shutdown: [
    [1047, 0, 0.4, { gain: 0.08 }], [784, 0.1, 0.4, { gain: 0.08 }],
    [659, 0.2, 0.4, { gain: 0.08 }], [523, 0.3, 0.4, { gain: 0.08 }],
  ],
};

// C major, A minor, F major, G major.
const CHORDS = [
  [261.6, 329.6, 392],
  [220, 261.6, 329.6],
  [174.6, 220, 261.6],
  [196, 246.9, 293.7],
];

let ctx = null;
let master = null;
let enabled = true;
let volume = 0.6;
let wanted = false; // the settings ask for music
let music = null; // {out, voices, mod, timer} while the loop plays
let interacted = false;
let quietAt = 0; // context time at which the last scheduled sound has ended
let suspendTimer = 0;

function userHasInteracted() {
  return interacted || globalThis.navigator?.userActivation?.hasBeenActive === true;
}

// The audio context, made on first use. A plain browser refuses sound before the user has
// interacted; the desktop window allows it at once, so the start-up chime and hands-free replies
// are heard before any click.
function audio() {
  if (!ctx) {
    const AC = globalThis.AudioContext ?? globalThis.webkitAudioContext;
    if (!AC || (!isDesktop() && !userHasInteracted())) return null;
    try {
      ctx = new AC();
      master = ctx.createGain();
      master.gain.value = volume;
      master.connect(ctx.destination);
    } catch (err) {
      ctx = null;
      master = null;
      return null;
    }
  }
  if (suspendTimer) clearTimeout(suspendTimer);
  suspendTimer = 0;
  if (ctx.state === 'suspended') ctx.resume()?.catch?.(() => {});
  return ctx;
}

// Suspends the context once everything scheduled has sounded and a little more time has passed;
// the next sound resumes it (`audio`).
function settle() {
  if (!ctx || music) return;
  if (suspendTimer) clearTimeout(suspendTimer);
  const left = Math.max(0, quietAt - ctx.currentTime) * 1000;
  suspendTimer = setTimeout(() => {
    suspendTimer = 0;
    if (music || !ctx || ctx.state !== 'running') return;
    try {
      ctx.suspend?.()?.catch?.(() => {});
    } catch (err) {
      // a context that cannot suspend just keeps running
    }
  }, left + SUSPEND_AFTER_MS);
}

// One oscillator through its own envelope into the master gain.
function tone(ac, freq, at, dur, { type = 'sine', gain = 0.18, to = 0, attack = 0.008 } = {}) {
  const t0 = ac.currentTime + at;
  const osc = ac.createOscillator();
  const env = ac.createGain();
  osc.type = type;
  osc.frequency.setValueAtTime(freq, t0);
  if (to) osc.frequency.exponentialRampToValueAtTime(to, t0 + dur);
  env.gain.setValueAtTime(FLOOR, t0);
  env.gain.exponentialRampToValueAtTime(gain, t0 + attack);
  env.gain.exponentialRampToValueAtTime(FLOOR, t0 + dur);
  osc.connect(env);
  env.connect(master);
  osc.onended = () => env.disconnect();
  osc.start(t0);
  osc.stop(t0 + dur + 0.05);
  quietAt = Math.max(quietAt, t0 + dur + 0.05);
}

// Applies the optional members `sounds` (bool), `volume` (number, limited to 0..1) and `bgm`
// (bool); absent or mistyped members change nothing.
export function configure(opts) {
  if (!opts || typeof opts !== 'object') return;
  if (typeof opts.sounds === 'boolean') enabled = opts.sounds;
  if (typeof opts.volume === 'number' && Number.isFinite(opts.volume)) {
    volume = Math.min(1, Math.max(0, opts.volume));
    if (master) master.gain.value = volume;
  }
  if (typeof opts.bgm === 'boolean') {
    wanted = opts.bgm;
    if (wanted) startBGM();
    else stopBGM();
  }
}

// Plays a named sound, click for an unknown name; nothing while sounds are off.
export function playSound(name) {
  if (!enabled) return;
  try {
    const ac = audio();
    if (!ac) return;
    const tones = Object.hasOwn(SOUNDS, name) ? SOUNDS[name] : SOUNDS.click;
    for (const [freq, at, dur, opts] of tones) tone(ac, freq, at, dur, opts);
    settle();
  } catch (err) {
    // A sound is never worth an error: the audio device may have gone away.
  }
}

// Starts the ambient loop unless it plays already or there is no audio yet.
export function startBGM() {
  if (music) return;
  try {
    const ac = audio();
    if (!ac) return;
    const now = ac.currentTime;
    const out = ac.createGain();
    out.gain.setValueAtTime(FLOOR, now);
    out.gain.exponentialRampToValueAtTime(MUSIC_GAIN, now + MUSIC_FADE_IN_S);
    out.connect(master);
    const filter = ac.createBiquadFilter();
    filter.type = 'lowpass';
    filter.frequency.value = FILTER_HZ;
    filter.connect(out);
    const voices = CHORDS[0].map(() => {
      const osc = ac.createOscillator();
      const g = ac.createGain();
      osc.type = 'sine';
      g.gain.value = VOICE_GAIN;
      osc.connect(g);
      g.connect(filter);
      osc.start(now);
      return osc;
    });
    const mod = ac.createOscillator();
    const depth = ac.createGain();
    mod.frequency.value = LFO_HZ;
    depth.gain.value = LFO_DEPTH_HZ;
    mod.connect(depth);
    depth.connect(filter.frequency);
    mod.start(now);

    let next = 0;
    const chord = (glide) => {
      const notes = CHORDS[next];
      next = (next + 1) % CHORDS.length;
      voices.forEach((v, i) => {
        if (glide) v.frequency.setTargetAtTime(notes[i], ac.currentTime, GLIDE_TC_S);
        else v.frequency.setValueAtTime(notes[i], ac.currentTime);
      });
    };
    chord(false);
    const timer = setInterval(() => {
      try {
        chord(true);
      } catch (err) {
        // the context was closed under us; stopBGM cleans up
      }
    }, CHORD_MS);
    music = { out, voices, mod, timer };
  } catch (err) {
    music = null;
  }
}

// Fades the loop out and releases it; nothing when it is not playing.
export function stopBGM() {
  if (!music) return;
  const { out, voices, mod, timer } = music;
  music = null;
  clearInterval(timer);
  try {
    const now = ctx.currentTime;
    // Drop the fade-in still scheduled, or the gain would climb again after the fade-out.
    out.gain.cancelScheduledValues(now);
    out.gain.setValueAtTime(out.gain.value, now);
    out.gain.setTargetAtTime(FLOOR, now, MUSIC_FADE_OUT_TC_S);
  } catch (err) {
    // stopped below in any case
  }
  setTimeout(() => {
    try {
      for (const v of voices) v.stop();
      mod.stop();
      out.disconnect();
    } catch (err) {
      // already stopped with its context
    }
    settle();
  }, MUSIC_STOP_MS);
}

function onPress(ev) {
  interacted = true;
  if (ev.target?.closest?.('button')) playSound('click');
}

function onFirstPress() {
  interacted = true;
  if (wanted && !music) startBGM();
}

if (typeof globalThis.document?.addEventListener === 'function') {
  document.addEventListener('pointerdown', onPress, { capture: true });
  document.addEventListener('pointerdown', onFirstPress, { capture: true, once: true });
  document.addEventListener('keydown', () => (interacted = true), { capture: true, once: true });
}

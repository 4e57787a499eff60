// The page's speech output: speaks replies while they stream, sentence by sentence, through the
// chosen engine ("system": the browser's own synthesis; "openai", "elevenlabs": clips from the
// back end; "studio": an offline clip reshaped here by pitch, warmth, brightness, breath and
// room), keeps at most two clips in synthesis ahead of the one playing, falls back to the
// system voice for the rest of an answer when a service fails, and tells the voice listener
// what is being said so it can tell the user from the loudspeaker's echo. One speech at a time:
// a generation counter makes every step of a stopped or replaced speech do nothing.
// Calls: TTSSpeak, TTSLocalVoices, VoiceSpeaking (failures of the last are ignored).
// Events: none.

import { call } from './bridge.js';
import { clean, composeStyle, pauseFor, thinkFiller, nearEndMs, createSentenceFeeder, FILLER_DELAY_MS } from './speech_text.js';
import { feel } from './emotion.js';
import {
  STUDIO_PRESETS, ACKNOWLEDGEMENTS, designFromText, pickSystemVoice, pickOfflineVoice, studioShift,
} from './speech_logic.js';
import { message } from '../kit/words.js';

export { STUDIO_PRESETS, designFromText };

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const noop = () => {};

const cfg = {
  engine: 'system', pitch: 1.35, rate: 1.05, voice: '', volume: 0.9, studio: null,
  openaiVoice: 'nova', elevenVoice: '', openaiStyle: '', toneMode: 'auto', interruptAck: true,
};
/** @type {{ onStart: () => void, onEnd: () => void, onBoundary: () => void, onLevel: (v: number) => void, onError: (m: string) => void }} */
const hk = { onStart: noop, onEnd: noop, onBoundary: noop, onLevel: noop, onError: noop };

let gen = 0; // the speech generation: every stream and every stop takes a new one
let active = false; // the page is speaking
let told = false; // the listener was told "on" and not yet "off"
let playing = null; // stops the buffer now playing
let utterDone = null; // finishes the system utterance in flight
let halt = null; // wakes the current stream's waits when it is stopped
let audio = null;
let suspendTimer = 0;
// Quiet this long after the last clip, the audio context is suspended.
const SUSPEND_AFTER_MS = 2000;
const impulses = new Map(); // sample rate → reverberation impulse
let localNames = null; // promise of the offline voice names
let lastError = '';

// Merges a partial configuration.
export function configureVoice(partial = {}) {
  for (const k of Object.keys(cfg)) if (partial[k] !== undefined) cfg[k] = partial[k];
}

// Replaces the given hooks (onStart, onEnd, onBoundary, onLevel, onError).
export function hooks(given = {}) {
  for (const k of Object.keys(hk)) if (typeof given[k] === 'function') hk[k] = given[k];
}

// Passes a level 0..1 to the onLevel hook (the microphone uses it too).
export function level(v) {
  try {
    hk.onLevel(v);
  } catch {
    // a drawing hook must not break playback
  }
}

const synth = () => (typeof window !== 'undefined' ? window.speechSynthesis : undefined);

// The platform's speech voices, or an empty list.
export function voices() {
  try {
    return synth()?.getVoices?.() ?? [];
  } catch {
    return [];
  }
}

// Whether this module or the platform's synthesis is speaking now.
export function speaking() {
  return active || Boolean(synth()?.speaking);
}

function report(on, text = '', followUp = false) {
  const send = (...a) => call('VoiceSpeaking', ...a).catch(noop);
  if (on && told) {
    if (text) send(true, text.slice(0, 4000), false);
    return;
  }
  if (!on && !told) return;
  told = on;
  send(on, on ? text.slice(0, 4000) : text, followUp);
}

function start() {
  if (active) return;
  active = true;
  hk.onStart();
}

function end() {
  if (!active) return;
  active = false;
  hk.onEnd();
}

function failed(err) {
  const m = message(err);
  if (m === lastError) return;
  lastError = m;
  hk.onError(m);
}

// Stops every speech at once.
export function stopSpeaking() {
  gen++;
  const h = halt;
  halt = null;
  h?.();
  try {
    synth()?.cancel?.();
  } catch {
    // nothing to cancel
  }
  utterDone?.(); // the platform's end event can get lost
  playing?.();
  if (active) {
    report(false);
    end();
  }
}

// The audio context, made on first use. Suspended SUSPEND_AFTER_MS after the last clip has ended
// (a running context keeps its audio threads waking many times a second), resumed by the next.
function context({ wake = true } = {}) {
  if (!audio) {
    const Ctx = window.AudioContext || /** @type {any} */ (window).webkitAudioContext;
    if (!Ctx) throw new Error('audio playback is not available');
    audio = new Ctx();
  }
  if (!wake) return audio;
  clearTimeout(suspendTimer);
  suspendTimer = 0;
  if (audio.state === 'suspended') audio.resume?.().catch?.(noop);
  return audio;
}

// Suspends the context a little after the last clip, unless another one plays by then.
function settleAudio() {
  if (!audio) return;
  clearTimeout(suspendTimer);
  suspendTimer = setTimeout(() => {
    suspendTimer = 0;
    if (playing || !audio || audio.state !== 'running') return;
    try {
      audio.suspend?.()?.catch?.(noop);
    } catch {
      // a context that cannot suspend just keeps running
    }
  }, SUSPEND_AFTER_MS);
}

async function decode(url) {
  const m = /^data:[^,]*;base64,(.*)$/s.exec(String(url ?? ''));
  if (!m) throw new Error('the voice service returned no audio');
  const bin = atob(m[1]);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  // Decoding needs no running context: a clip made ahead does not wake it.
  return context({ wake: false }).decodeAudioData(bytes.buffer);
}

function impulse(c) {
  if (impulses.has(c.sampleRate)) return impulses.get(c.sampleRate);
  const length = Math.floor(c.sampleRate * 1.6);
  const buf = c.createBuffer(2, length, c.sampleRate);
  for (let ch = 0; ch < 2; ch++) {
    const d = buf.getChannelData(ch);
    for (let i = 0; i < length; i++) d[i] = (Math.random() * 2 - 1) * (1 - i / length) ** 3.2;
  }
  impulses.set(c.sampleRate, buf);
  return buf;
}

// Plays a decoded buffer; resolves when it ended or was stopped.
function playBuffer(buf, { studio = null, nearEnd = null, my = gen } = {}) {
  return new Promise((resolve) => {
    if (my !== gen) return resolve();
    const c = context();
    const src = c.createBufferSource();
    src.buffer = buf;
    const nodes = [src];
    let head = src;
    let rate = 1;
    const make = (kind, freq, gain, q) => {
      const f = c.createBiquadFilter();
      f.type = kind;
      f.frequency.value = freq;
      f.gain.value = gain;
      if (q !== undefined) f.Q.value = q;
      head.connect(f);
      head = f;
      nodes.push(f);
    };
    if (studio) {
      rate = studioShift(studio);
      src.playbackRate.value = rate;
      make('lowshelf', 260, 9 * (Number(studio.warmth) || 0));
      make('highshelf', 3800, 9 * (Number(studio.brightness) || 0));
      make('peaking', 2400, 3 * (Number(studio.brightness) || 0), 0.9);
    }
    const an = c.createAnalyser();
    an.fftSize = 512;
    const out = c.createGain();
    out.gain.value = cfg.volume;
    head.connect(an);
    an.connect(out);
    out.connect(c.destination);
    nodes.push(an, out);
    if (studio && studio.room > 0.01) {
      const conv = c.createConvolver();
      conv.buffer = impulse(c);
      const wet = c.createGain();
      wet.gain.value = studio.room * 0.55;
      head.connect(conv);
      conv.connect(wet);
      wet.connect(out);
      nodes.push(conv, wet);
    }
    let noise = null;
    let noiseGain = null;
    const breath = studio ? Number(studio.breathiness) || 0 : 0;
    if (breath > 0.01) {
      const nb = c.createBuffer(1, c.sampleRate * 2, c.sampleRate);
      const d = nb.getChannelData(0);
      for (let i = 0; i < d.length; i++) d[i] = Math.random() * 2 - 1;
      noise = c.createBufferSource();
      noise.buffer = nb;
      noise.loop = true;
      const band = c.createBiquadFilter();
      band.type = 'bandpass';
      band.frequency.value = 5200;
      band.Q.value = 0.7;
      noiseGain = c.createGain();
      noiseGain.gain.value = 0;
      noise.connect(band);
      band.connect(noiseGain);
      noiseGain.connect(out);
      nodes.push(noise, band, noiseGain);
    }
    const samples = new Float32Array(an.fftSize);
    let frame = 0;
    let timer = 0;
    let done = false;
    const meter = () => {
      an.getFloatTimeDomainData(samples);
      let sum = 0;
      for (const s of samples) sum += s * s;
      const rms = Math.sqrt(sum / samples.length);
      level(Math.min(1, 4 * rms));
      if (rms > 0.04) hk.onBoundary();
      noiseGain?.gain.setTargetAtTime(Math.min(0.25, rms * breath * 1.6), c.currentTime, 0.02);
      frame = requestAnimationFrame(meter);
    };
    const finish = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      level(0);
      try {
        noise?.stop();
      } catch {
        // never started
      }
      for (const n of nodes) n.disconnect();
      if (playing === stopper) playing = null;
      settleAudio();
      resolve();
    };
    const stopper = () => {
      try {
        src.stop();
      } catch {
        // not started yet
      }
      finish();
    };
    playing = stopper;
    src.onended = finish;
    if (nearEnd) {
      timer = setTimeout(() => {
        if (!done && my === gen) nearEnd();
      }, nearEndMs(buf.duration / rate));
    }
    src.start();
    noise?.start();
    frame = requestAnimationFrame(meter);
  });
}

// Speaks one sentence with the platform's synthesis; completes at its end, its error or a stop.
function speakSystem(text, my, profile) {
  return new Promise((resolve) => {
    const s = synth();
    if (!s || typeof SpeechSynthesisUtterance !== 'function' || my !== gen) return resolve();
    const u = new SpeechSynthesisUtterance(text);
    const v = pickSystemVoice(voices(), cfg.voice, navigator.language);
    if (v) {
      u.voice = v;
      u.lang = v.lang;
    }
    u.pitch = clamp(Number(profile ? profile.pitch : cfg.pitch) || 1, 0, 2);
    u.rate = clamp(Number(profile ? profile.rate : cfg.rate) || 1, 0.1, 4);
    u.volume = cfg.volume;
    const pulse = setInterval(() => level(0.3 + Math.random() * 0.5), 120);
    let done = false;
    const fin = () => {
      if (done) return;
      done = true;
      clearInterval(pulse);
      level(0);
      if (utterDone === fin) utterDone = null;
      resolve();
    };
    u.onboundary = () => hk.onBoundary();
    u.onend = fin;
    u.onerror = fin;
    utterDone = fin;
    try {
      s.speak(u);
    } catch {
      fin();
    }
  });
}

function offlineNames() {
  localNames ??= call('TTSLocalVoices').then((l) => (Array.isArray(l) ? l.map(String) : []), () => []);
  return localNames;
}

// One sentence's clip from the back end, as a data URL.
async function fetchClip(engine, item, opts, profile) {
  if (engine === 'openai') {
    const style = composeStyle({ base: cfg.openaiStyle, mode: cfg.toneMode, text: item.text, mood: item.mood });
    return call('TTSSpeak', 'openai', item.text, opts.voice || cfg.openaiVoice || 'nova', 1, style);
  }
  if (engine === 'elevenlabs') return call('TTSSpeak', 'elevenlabs', item.text, opts.voice || cfg.elevenVoice || '', 1, '');
  if (engine === 'studio') {
    const shift = studioShift(profile);
    const wanted = profile.base || pickSystemVoice(voices(), cfg.voice, navigator.language)?.name || '';
    const base = wanted ? pickOfflineVoice(await offlineNames(), wanted) : '';
    return call('TTSSpeak', 'studio', item.text, base, (Number(profile.rate) || 1) / shift, '');
  }
  return call('TTSSpeak', engine, item.text, opts.voice || '', 1, '');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A speech stream: push(piece), finish(final) → promise of the end of playback, stop().
export function createSpeechStream(opts = {}) {
  stopSpeaking();
  const my = ++gen;
  const cur = () => my === gen;
  const engine = opts.engine || cfg.engine || 'system';
  const profile = opts.studio || cfg.studio || null;
  let fallback = engine === 'system' || (engine === 'studio' && !profile);
  const followUp = Boolean(opts.followUp);
  const feeder = createSentenceFeeder();
  const queue = [];
  let fed = '';
  let finished = false;
  let stopped = false;
  let started = false;
  let ok = true;
  let played = false;
  let next = 0;
  let requested = 0;
  let inFlight = 0;
  let wake = null;
  let halted;
  const stopWait = new Promise((r) => (halted = r));
  halt = () => {
    halted();
    poke();
  };
  const poke = () => {
    const w = wake;
    wake = null;
    w?.();
  };
  /** @type {(v?: any) => void} */
  let endDone;
  const ended = new Promise((r) => (endDone = r));

  const topUp = () => {
    if (fallback) return;
    while (inFlight < 2 && requested < queue.length) {
      const item = queue[requested++];
      inFlight++;
      const settle = () => {
        inFlight--;
        if (cur()) topUp();
      };
      item.clip = fetchClip(engine, item, opts, profile);
      item.clip.then(settle, settle);
    }
  };
  const enqueue = (text) => {
    queue.push({ text, mood: feel(text), clip: null });
    if (!started) {
      started = true;
      report(true, text);
      start();
    }
    topUp();
    poke();
  };
  let filler = followUp
    ? setTimeout(() => {
        filler = 0;
        if (!queue.length && !finished && !stopped && cur()) enqueue(thinkFiller());
      }, FILLER_DELAY_MS)
    : 0;

  (async () => {
    try {
      while (cur()) {
        if (next >= queue.length) {
          if (finished) break;
          await new Promise((r) => (wake = r));
          continue;
        }
        const item = queue[next];
        if (!fallback) {
          try {
            const url = await Promise.race([item.clip ?? fetchClip(engine, item, opts, profile), stopWait]);
            if (!cur()) break;
            const buf = await Promise.race([decode(url), stopWait]);
            if (!cur()) break;
            report(true, queue.slice(0, next + 1).map((q) => q.text).join(' '));
            const last = followUp && finished && next === queue.length - 1;
            const nearEnd = last ? () => report(false, item.text.slice(-600), true) : null;
            await playBuffer(buf, { studio: engine === 'studio' ? profile : null, nearEnd, my });
            played = true;
          } catch (err) {
            if (!cur()) break;
            failed(err);
            fallback = true;
            ok = false;
          }
        }
        if (fallback) {
          if (!cur()) break;
          await speakSystem(item.text, my, engine === 'studio' ? profile : null);
          played = true;
        }
        next++;
        topUp();
        if (next < queue.length && cur()) await Promise.race([sleep(pauseFor(item.text, item.mood)), stopWait]);
      }
    } finally {
      clearTimeout(filler);
      if (cur() && started) {
        report(false, '', followUp && ok && played);
        end();
      }
      if (cur()) halt = null;
      endDone();
    }
  })();

  const push = (piece) => {
    if (finished || !cur() || !piece) return;
    fed += piece;
    for (const s of feeder.push(piece)) enqueue(s);
  };
  return {
    push,
    finish(final) {
      if (!cur()) return ended;
      if (!finished) {
        const f = typeof final === 'string' ? final : '';
        if (f && !fed) push(f);
        else if (f && f.length > fed.length && f.startsWith(fed)) push(f.slice(fed.length));
        for (const s of feeder.finish()) enqueue(s);
        finished = true;
        clearTimeout(filler);
        poke();
      }
      return ended;
    },
    stop() {
      finished = true;
      stopped = true;
      clearTimeout(filler);
      poke();
      if (cur()) stopSpeaking();
    },
  };
}

// Speaks a whole text; completes when playback ends. The option ack speaks an acknowledgement
// of an interruption instead.
export function speak(text, opts = {}) {
  if (opts?.ack) return acknowledgeInterrupt();
  if (!clean(text)) return Promise.resolve();
  const s = createSpeechStream(opts);
  s.push(String(text));
  return s.finish();
}

// Plays a clip (voice previews) without effects; a clip that does not decode fails.
export async function playDataUrl(url) {
  stopSpeaking();
  const my = ++gen;
  const buf = await decode(url);
  if (my !== gen) return;
  report(true, '');
  start();
  await playBuffer(buf, { my });
  if (my === gen) {
    report(false);
    end();
  }
}

// Stops speaking and, when the setting allows, says a short acknowledgement.
export function acknowledgeInterrupt() {
  stopSpeaking();
  if (!cfg.interruptAck) return Promise.resolve();
  const text = ACKNOWLEDGEMENTS[Math.floor(Math.random() * ACKNOWLEDGEMENTS.length)];
  return speak(text, { followUp: true });
}

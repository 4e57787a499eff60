// The places where modules of later work plug into the pages: the animated character, the UI
// sounds, the page speech output, push-to-talk input, the camera, finger drag and the command
// palette. Until a module is plugged in, its calls here do nothing (sounds, speech) or fail
// with a plain "not available" error that the caller shows (camera, microphone, finger drag);
// nothing pretends to work. No bridge calls, no events.

import { attachModules } from './state.js';

const mods = {
  ardun: null, // {Ardun}: the animated character class (canvas, options)
  emotion: null, // {Emotion}: the automatic emotion engine (constructed with the mood callback)
  sound: null, // {playSound, configure}
  voice: null, // {speak, stopSpeaking, createSpeechStream, configureVoice, STUDIO_PRESETS}
  ptt: null, // {listenOnce, recording, stopRecording, recordAndTranscribe}
  camera: null, // {captureFrame, grabFrame, acquireCamera, releaseCamera, cameraOn, closeCamera}
  fingerdrag: null, // {startFingerDrag, stopFingerDrag, active (= fingerActive)}
  palette: null, // {openPalette}
  providers: null, // {providerList(element, {compact})}: the provider cards
};

// Plugs in modules by name; sound and voice also reach the settings code.
export function plug(modules) {
  for (const [k, v] of Object.entries(modules ?? {})) if (Object.hasOwn(mods, k)) mods[k] = v;
  attachModules({ sound: modules.sound, voice: modules.voice });
}

export const has = (name) => Boolean(mods[name]);

export function unavailable(what) {
  return new Error(`${what} isn't available in this version yet`);
}

function need(name, what) {
  if (!mods[name]) throw unavailable(what);
  return mods[name];
}

export const playSound = (name) => {
  try {
    mods.sound?.playSound?.(name);
  } catch (err) {
    console.warn('sound', err);
  }
};

export const speak = (text, opts) => mods.voice?.speak?.(text, opts);
export const stopSpeaking = () => mods.voice?.stopSpeaking?.();
// A sentence-by-sentence speech stream, or null without speech output.
export const createSpeechStream = (opts) => mods.voice?.createSpeechStream?.(opts) ?? null;

// The character on a canvas, or null without the character module (the canvas stays blank).
/** @param {any} canvas @param {import('../kit/ardun.js').ArdunOptions} opts */
export function character(canvas, opts) {
  if (!mods.ardun?.Ardun || !canvas) return null;
  try {
    return new mods.ardun.Ardun(canvas, opts);
  } catch (err) {
    console.warn('character', err);
    return null;
  }
}

export const ptt = () => need('ptt', 'Voice input');
export const camera = () => need('camera', 'The camera');
export const fingerDrag = () => need('fingerdrag', 'Finger drag');
export const palette = () => need('palette', 'The command palette');
export const providerList = (el, opts) => need('providers', 'The provider list').providerList(el, opts);

// The automatic emotion engine, or null without it (moods are then applied as they come).
export function createEmotion(onMood) {
  if (!mods.emotion?.Emotion) return null;
  try {
    return new mods.emotion.Emotion(onMood);
  } catch (err) {
    console.warn('emotion', err);
    return null;
  }
}

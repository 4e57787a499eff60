// Push-to-talk: records one spoken request from the microphone, cleans the signal (band limits
// and a compressor), notices when the user has finished, and sends the recording to the back
// end's cloud transcription; or, when the back end's recogniser runs, lets it listen once. The
// microphone is never left on: the tracks stop when the recording ends for any reason (the
// user's release, the end of speech, an error, the page hidden, the window closing).
// Calls: Transcribe, VoiceListenOnce.
// Events: "app:closing" (ends a running recording without sending it), "voice" (the listener's
// status tells whether the back end's recogniser runs).

import { call, on } from './bridge.js';
import { level } from './speech.js';
import {
  createVoiceDetector, recordingType, baseType, toBase64, useNativeListener, listenerRunning, TICK_MS, MIN_BLOB_BYTES,
} from './ptt_logic.js';
import { message } from '../kit/words.js';

let current = null; // the running recording's promise
let native = null; // the running VoiceListenOnce's promise
let stopNow = null; // ends it early; what was recorded is still sent
let abortNow = null; // ends it and sends nothing
let recogniser = null; // whether the back end's recogniser runs, by its latest status

on('voice', (ev) => {
  const running = listenerRunning(ev);
  if (running !== null) recogniser = running;
});

// Whether a recording or the back end's one-time listen runs. The back end's listen cannot be
// ended early: stopRecording leaves it to finish.
export const recording = () => current !== null || native !== null;

// Ends a running recording early; what was recorded is still transcribed.
export function stopRecording() {
  stopNow?.();
}

// Ends a running recording and drops what was recorded.
export function abortRecording(why = 'recording aborted') {
  abortNow?.(why);
}

// Records one request (at most maxMs) and resolves to its transcript; a call while a recording
// runs joins it.
export function recordAndTranscribe(maxMs = 15000) {
  if (current) return current;
  const p = record(maxMs);
  current = p;
  const clear = () => {
    if (current === p) {
      current = null;
      stopNow = null;
      abortNow = null;
    }
  };
  p.then(clear, clear);
  return p;
}

// One spoken request by whichever listener fits: the heard text, empty when nothing was heard.
// A call while the back end listens joins that listen: a second VoiceListenOnce would take the
// pending one's place, and the first would wait out its timeout and fail.
export function listenOnce(init) {
  if (native) return native;
  if (!useNativeListener(init, recogniser)) return recordAndTranscribe();
  const p = Promise.resolve(call('VoiceListenOnce')).then((text) => String(text ?? ''));
  native = p;
  const clear = () => {
    if (native === p) native = null;
  };
  p.then(clear, clear);
  return p;
}

async function record(maxMs) {
  const md = typeof navigator !== 'undefined' ? navigator.mediaDevices : undefined;
  if (!md?.getUserMedia) throw new Error('Microphone not available');

  // Opening the microphone can take a while (a permission prompt, a slow device). A press or a
  // way out in that time is kept and acted on once it is open: a stop sends nothing, an abort
  // fails with its reason.
  /** @type {{ why?: string } | null} */
  let ended = null; // {why} for an abort, {} for a stop
  stopNow = () => {
    ended ??= {};
  };
  abortNow = (why) => {
    ended = { why };
  };
  let offClosing = null;
  const onHidden = () => {
    if (document.visibilityState === 'hidden') abortNow?.('recording aborted: the page was hidden');
  };
  const onLeave = () => abortNow?.('recording aborted: the window is closing');
  const unhook = () => {
    offClosing?.();
    offClosing = null;
    document.removeEventListener('visibilitychange', onHidden);
    window.removeEventListener('pagehide', onLeave);
  };
  document.addEventListener('visibilitychange', onHidden);
  window.addEventListener('pagehide', onLeave);
  offClosing = on('app:closing', onLeave);

  let mic;
  try {
    mic = await md.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
    });
  } catch (err) {
    unhook();
    throw err;
  }
  if (ended) {
    for (const t of mic.getTracks()) t.stop();
    unhook();
    if (ended.why) throw new Error(ended.why);
    return '';
  }
  let ctx = null;
  let analyser = null;
  let stream = mic;
  try {
    ctx = new (window.AudioContext || /** @type {any} */ (window).webkitAudioContext)();
    const src = ctx.createMediaStreamSource(mic);
    const hp = ctx.createBiquadFilter();
    hp.type = 'highpass';
    hp.frequency.value = 85;
    hp.Q.value = 0.7;
    const lp = ctx.createBiquadFilter();
    lp.type = 'lowpass';
    lp.frequency.value = 7500;
    lp.Q.value = 0.7;
    const comp = ctx.createDynamicsCompressor();
    comp.threshold.value = -28;
    comp.knee.value = 18;
    comp.ratio.value = 3.5;
    comp.attack.value = 0.005;
    comp.release.value = 0.2;
    const dest = ctx.createMediaStreamDestination();
    src.connect(hp);
    hp.connect(lp);
    lp.connect(comp);
    comp.connect(dest);
    analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    lp.connect(analyser);
    stream = dest.stream;
  } catch {
    ctx?.close?.().catch?.(() => {});
    ctx = null;
    analyser = null;
    stream = mic;
  }

  let detect = 0;
  let limit = 0;
  let closed = false;
  const closeAll = () => {
    if (closed) return;
    closed = true;
    clearInterval(detect);
    clearTimeout(limit);
    for (const s of new Set([mic, stream])) for (const t of s.getTracks()) t.stop();
    ctx?.close?.().catch?.(() => {});
    level(0);
    unhook();
  };

  const type = recordingType((t) => window.MediaRecorder?.isTypeSupported?.(t));
  let rec;
  try {
    rec = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
  } catch (err) {
    closeAll();
    throw new Error('Recording is not available: ' + message(err));
  }

  return new Promise((resolve, reject) => {
    const chunks = [];
    let aborted = false;
    let silent = false;
    stopNow = () => {
      if (rec.state !== 'inactive') rec.stop();
      else closeAll();
    };
    abortNow = (why) => {
      aborted = true;
      stopNow();
      closeAll();
      reject(new Error(why));
    };
    rec.ondataavailable = (e) => {
      if (e.data?.size) chunks.push(e.data);
    };
    rec.onerror = (e) => {
      aborted = true;
      closeAll();
      reject(new Error(e?.error?.message || 'recording failed'));
    };
    rec.onstop = async () => {
      closeAll();
      if (aborted) return;
      // Voice detection ended a recording in which nobody spoke: there is nothing to send.
      if (silent) return resolve('');
      const blob = new Blob(chunks, { type: rec.mimeType || type || 'audio/webm' });
      if (blob.size < MIN_BLOB_BYTES) return resolve('');
      try {
        const b64 = toBase64(new Uint8Array(await blob.arrayBuffer()));
        resolve(String((await call('Transcribe', b64, baseType(blob.type))) ?? ''));
      } catch (err) {
        reject(err instanceof Error ? err : new Error(message(err)));
      }
    };
    if (analyser) {
      const detector = createVoiceDetector();
      const samples = new Float32Array(analyser.fftSize);
      detect = setInterval(() => {
        analyser.getFloatTimeDomainData(samples);
        let sum = 0;
        for (const s of samples) sum += s * s;
        const rms = Math.sqrt(sum / samples.length);
        level(Math.min(1, 5 * rms));
        if (detector.tick(rms).stop) {
          silent = !detector.heard;
          stopNow();
        }
      }, TICK_MS);
    }
    limit = setTimeout(() => stopNow(), maxMs);
    try {
      rec.start(250);
    } catch (err) {
      aborted = true;
      closeAll();
      reject(new Error('Recording could not start: ' + message(err)));
    }
  });
}

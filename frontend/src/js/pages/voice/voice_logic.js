// The Voice page's and the voice settings tab's pure decisions: the voice activity log, the
// status texts, the test sentence, the wake-phrase field, the studio voice records and the
// speech capability record. No DOM, no bridge calls, no events.

export const ENGINE_LABELS = Object.freeze({ system: 'System voice', studio: 'Voice Studio', elevenlabs: 'ElevenLabs', openai: 'Neural voice' });
export const BARGE_LABELS = Object.freeze({ off: 'Off', smart: 'Smart (natural)', any: 'Any speech' });

export const engineLabel = (engine) => ENGINE_LABELS[engine || 'system'] ?? ENGINE_LABELS.system;
export const bargeLabel = (v) => BARGE_LABELS[v || 'smart'] ?? BARGE_LABELS.smart;

const LOG_LABELS = { wake: 'Wake', command: 'You', heard: 'Heard', interrupt: 'Interrupted', cancel: 'Stopped', error: 'Error' };
export const MAX_LOG = 40;

// The log entry of a listener event ({label, text}), or null for one that is not logged.
export function voiceLogEntry(ev) {
  const type = ev?.type;
  if (type === 'followup') return { label: 'Listening', text: 'Waiting ' + (ev.text ?? '') + 's for your reply' };
  if (!Object.hasOwn(LOG_LABELS, type)) return null;
  let text = String(ev.text ?? '');
  if (!text && type === 'wake') text = 'Wake word heard';
  if (!text && type === 'interrupt') text = 'You cut in, I stopped talking';
  return { label: LOG_LABELS[type], text };
}

const two = (n) => String(n).padStart(2, '0');

// The log with the entry added on top (stamped with the local hour and minute), at most 40.
export function pushLog(log, entry, now = new Date()) {
  return [{ ...entry, time: two(now.getHours()) + ':' + two(now.getMinutes()) }, ...(log ?? [])].slice(0, MAX_LOG);
}

export function wakeText(supported) {
  return supported
    ? 'Say any of these to wake me. Say “stop” or my name to interrupt while I’m talking.'
    : 'The native wake-word listener is not available on this system. Use the button above.';
}

// The push-to-talk line: the native recogniser when it runs, else the cloud transcription.
export function pttLine(init, status) {
  if (init?.wakeSupported && status?.running) return 'speech recognition on this PC (offline)';
  if (status?.whisper) return 'Whisper via ' + status.whisper;
  return 'add an OpenAI or Groq key in Settings';
}

// "Hi Sam, I’m Ardun. This is how I sound." (long adds the settings tab's closing question).
export function testSentence(userName, assistant, long = true) {
  const who = String(userName ?? '').trim();
  return 'Hi' + (who ? ' ' + who : '') + ', I’m ' + (assistant || 'Ardun') + '. This is how I sound.' + (long ? ' Pretty nice, right?' : '');
}

// The wake-phrase setting as the field shows it.
export function aliasText(setting) {
  return String(setting ?? '').split(',').map((s) => s.trim()).filter(Boolean).join(', ');
}

// The field's text as the setting to save: {value} or {error} naming the first
// phrase that cannot be used and why.
export function readAliases(text) {
  const list = String(text ?? '').split(',').map((s) => s.trim().toLowerCase()).filter(Boolean).slice(0, 10);
  // The offline recogniser spots only plain English letters: refuse what it would never hear.
  const bad = list.find((p) => !/^[a-z ]{2,40}$/.test(p));
  if (bad !== undefined) {
    return { error: `“${bad}” can't be heard: use 2 to 40 letters a–z and spaces (no digits, hyphens or accents)` };
  }
  return { value: list.join(', ') };
}

/** @type {ReadonlyArray<[string, string]>} */
export const NEURAL_VOICES = Object.freeze([
  ['alloy', 'Balanced and neutral'], ['ash', 'Clear and confident'], ['ballad', 'Warm and melodic'],
  ['coral', 'Bright and friendly'], ['echo', 'Calm, lower male'], ['fable', 'Storyteller with a British lilt'],
  ['nova', 'Bright young female — the ChatGPT default'], ['onyx', 'Deep and powerful male'], ['sage', 'Calm and knowing'],
  ['shimmer', 'Soft and light female'], ['verse', 'Lively and expressive'],
]);
export const OPENAI_MODELS = Object.freeze(['gpt-4o-mini-tts', 'tts-1-hd', 'tts-1']);

// The capability record with its lists filled in.
export function ttsInfo(info, fallback) {
  const base = info ?? fallback ?? { elevenKey: false, openaiKey: false, local: false, elevenModels: [] };
  const out = { ...base };
  if (!Array.isArray(out.openaiVoices) || !out.openaiVoices.length) out.openaiVoices = NEURAL_VOICES.map(([v]) => v);
  if (!Array.isArray(out.openaiModels) || !out.openaiModels.length) out.openaiModels = [...OPENAI_MODELS];
  if (!Array.isArray(out.elevenModels)) out.elevenModels = [];
  return out;
}

export const capital = (s) => String(s ?? '').charAt(0).toUpperCase() + String(s ?? '').slice(1);

export const STUDIO_DEFAULTS = Object.freeze({
  id: '', name: 'My voice', description: '', base: '', pitch: 1.2, rate: 1, warmth: 0.1, brightness: 0.2, breathiness: 0.05, room: 0.05, timbre: 1,
});
export const MAX_STUDIO_VOICES = 50;

// A new studio voice id: "v", the time in base 36 and four random base-36 characters.
export function newVoiceId(now = Date.now(), rnd = Math.random) {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(rnd() * 36).toString(36);
  return 'v' + now.toString(36) + tail;
}

// Whether a studio voice name may be saved.
export function studioNameOK(name) {
  const n = String(name ?? '').trim();
  return n.length > 0 && !/[<>`]/.test(n);
}

// The own-voice list after saving a record: it goes first, replacing one with its id; at most 50.
export function saveStudioVoice(list, voice) {
  const rest = (Array.isArray(list) ? list : []).filter((v) => v.id !== voice.id);
  return [voice, ...rest].slice(0, MAX_STUDIO_VOICES);
}

// The record saved from the editor's working copy.
export function studioRecord(work, id) {
  return {
    id, name: String(work.name ?? '').trim(), description: String(work.description ?? '').trim().slice(0, 300), base: work.base ?? '',
    pitch: work.pitch, rate: work.rate, warmth: work.warmth, brightness: work.brightness, breathiness: work.breathiness, room: work.room, timbre: work.timbre,
  };
}

// The usage line of an ElevenLabs account, empty without a limit.
export function usageLine(u, locale) {
  if (!u || !Number(u.limit)) return '';
  const f = (n) => Number(n || 0).toLocaleString(locale);
  return f(u.used) + ' / ' + f(u.limit) + ' characters (' + (u.tier ?? '') + ')';
}

// The label line of an ElevenLabs voice.
export function elevenLabels(labels) {
  const l = labels ?? {};
  return [l.gender, l.age, l.accent, l.description ?? l.descriptive, l.use_case ?? l.use].filter(Boolean).join(' · ');
}

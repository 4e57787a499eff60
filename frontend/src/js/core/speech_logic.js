// The speech output's pure decisions: the built-in studio voice presets, which platform voice
// or offline voice to use for a wanted name, the studio pitch shift and the on-device voice
// designer that turns a description into studio parameters. No DOM, no bridge calls, no events.

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const round2 = (v) => Math.round(v * 100) / 100;

export const STUDIO_PRESETS = Object.freeze([
  { id: 'preset-ardun', name: 'Ardun Classic', description: 'Cute, bright and bubbly', base: '', pitch: 1.35, rate: 1.05, warmth: 0.1, brightness: 0.35, breathiness: 0.05, room: 0.05, timbre: 1.06 },
  { id: 'preset-velvet', name: 'Velvet', description: 'Warm, calm and soothing', base: '', pitch: 1.0, rate: 0.92, warmth: 0.55, brightness: -0.2, breathiness: 0.15, room: 0.12, timbre: 0.98 },
  { id: 'preset-spark', name: 'Spark', description: 'Energetic and crisp', base: '', pitch: 1.2, rate: 1.18, warmth: -0.1, brightness: 0.55, breathiness: 0, room: 0.03, timbre: 1.04 },
  { id: 'preset-whisper', name: 'Whisper', description: 'Soft and breathy, close to the mic', base: '', pitch: 1.05, rate: 0.9, warmth: 0.2, brightness: 0.25, breathiness: 0.6, room: 0, timbre: 1 },
  { id: 'preset-narrator', name: 'Narrator', description: 'Rich storyteller in a warm room', base: '', pitch: 0.9, rate: 0.95, warmth: 0.45, brightness: 0.05, breathiness: 0.05, room: 0.3, timbre: 0.96 },
  { id: 'preset-deep', name: 'Deep', description: 'Low and resonant', base: '', pitch: 0.78, rate: 0.95, warmth: 0.7, brightness: -0.3, breathiness: 0, room: 0.15, timbre: 0.92 },
].map((p) => Object.freeze(p)));

export const ACKNOWLEDGEMENTS = Object.freeze([
  'Oh, sorry. Go ahead.', 'Sure, I’m listening.', 'Yes?', 'Mm-hm, go on.', 'Oops, sorry. What is it?',
]);

const FEMALE = ['zira', 'aria', 'jenny', 'sonia', 'libby', 'hazel', 'susan', 'samantha', 'karen', 'moira', 'tessa',
  'victoria', 'serena', 'female', 'ava', 'allison', 'emma', 'michelle', 'natasha', 'clara', 'sara', 'eva'];

// Whether a voice name sounds female by the list of known names.
export function isFemale(name) {
  const n = String(name ?? '').toLowerCase();
  return FEMALE.some((w) => n.includes(w));
}

// The platform voice for a wanted name among voices ({name, lang}); null for the default.
export function pickSystemVoice(list, wanted, language = 'en') {
  const voices = Array.isArray(list) ? list : [];
  if (!voices.length) return null;
  const exact = wanted ? voices.find((v) => v.name === wanted) : null;
  if (exact) return exact;
  const lang = String(language || 'en').slice(0, 2).toLowerCase() || 'en';
  const ofLang = (v) => String(v.lang ?? '').toLowerCase().startsWith(lang);
  return voices.find((v) => ofLang(v) && isFemale(v.name)) ?? voices.find((v) => isFemale(v.name))
    ?? voices.find(ofLang) ?? voices[0];
}

// The comparable stem of a voice name: "Microsoft Zira - English (United States)" and
// "Microsoft Zira Desktop" both give "microsoft zira".
export function voiceStem(name) {
  return String(name ?? '').toLowerCase()
    .replace(/ desktop$/, '')
    .replace(/ - .*$/, '')
    .replace(/[^a-z0-9 ]/g, '')
    .replace(/ +/g, ' ')
    .trim();
}

// The offline voice for a wanted name among the installed names.
export function pickOfflineVoice(names, wanted) {
  const w = String(wanted ?? '');
  if (!w) return '';
  const list = Array.isArray(names) ? names : [];
  if (!list.length || list.includes(w)) return w;
  const stem = voiceStem(w);
  const stems = list.map(voiceStem);
  let i = stems.indexOf(stem);
  if (i < 0 && stem) i = stems.findIndex((s) => s && (s.includes(stem) || stem.includes(s)));
  if (i >= 0) return list[i];
  return list.find(isFemale) ?? '';
}

// How much the studio raises the pitch by playing faster.
export function studioShift(profile) {
  return clamp((Number(profile?.pitch) || 1) * (Number(profile?.timbre) || 1), 0.5, 2.2);
}

/** @type {Array<[string[], (p: Record<string, any>) => void]>} */
const RULES = [
  [['young', 'teen', 'kid', 'child', 'childlike', 'little', 'cute', 'chipmunk', 'cartoon'], (p) => { p.pitch += 0.25; p.timbre = 1.08; p.brightness += 0.2; }],
  [['old', 'elderly', 'aged', 'grandma', 'grandpa', 'wise'], (p) => { p.pitch -= 0.1; p.rate -= 0.1; p.warmth += 0.25; p.breathiness += 0.1; }],
  [['deep', 'low', 'bass', 'baritone', 'gravelly', 'husky'], (p) => { p.pitch -= 0.22; p.warmth += 0.4; p.timbre = 0.93; }],
  [['high', 'squeaky', 'soprano', 'light'], (p) => { p.pitch += 0.15; }],
  [['warm', 'soft', 'gentle', 'calm', 'soothing', 'cosy', 'cozy', 'relaxed', 'kind', 'friendly'], (p) => { p.warmth += 0.35; p.brightness -= 0.1; p.rate -= 0.05; }],
  [['bright', 'crisp', 'clear', 'sharp', 'energetic', 'excited', 'cheerful', 'bubbly', 'upbeat', 'lively', 'peppy'], (p) => { p.brightness += 0.4; p.rate += 0.08; }],
  [['breathy', 'whisper*', 'airy', 'asmr', 'intimate'], (p) => { p.breathiness += 0.45; }],
  [['echo', 'hall', 'cathedral', 'church', 'reverb', 'room', 'spacious', 'epic', 'cinematic'], (p) => { p.room += 0.35; }],
  [['narrat*', 'storytell*', 'documentary', 'audiobook', 'announcer'], (p) => { p.rate -= 0.05; p.room += 0.15; p.warmth += 0.2; }],
  [['fast', 'quick', 'rapid', 'hurried'], (p) => { p.rate += 0.2; }],
  [['slow', 'relaxed', 'lazy', 'measured', 'deliberate'], (p) => { p.rate -= 0.15; }],
  [['robot*', 'machine', 'android', 'computer'], (p) => { p.timbre = 1.15; p.brightness += 0.2; p.room += 0.1; }],
  [['slight', 'slightly'], (p) => { p.breathiness *= 0.6; p.room *= 0.7; }],
];

// Studio parameters and a base voice from a description and the installed voice names.
/** @param {any} description @param {string[]} [names] */
export function designFromText(description, names = []) {
  /** @type {string[]} */
  const words = String(description ?? '').toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  const has = (list) => list.some((w) => (w.endsWith('*') ? words.some((t) => t.startsWith(w.slice(0, -1))) : words.includes(w)));
  const p = { pitch: 1.1, rate: 1, warmth: 0, brightness: 0, breathiness: 0, room: 0, timbre: 1, base: '' };
  const installed = Array.isArray(names) ? names : [];
  const find = (keys) => installed.find((n) => keys.some((k) => n.toLowerCase().includes(k))) ?? '';
  const female = has(['woman', 'female', 'girl', 'lady', 'she', 'her', 'feminine']);
  const male = has(['man', 'male', 'guy', 'boy', 'he', 'his', 'masculine']);
  if (male && !female) {
    p.pitch = 0.95;
    p.base = find(['david', 'mark', 'george', 'guy', 'male']);
  } else p.base = find(['zira', 'hazel', 'susan', 'aria', 'jenny', 'female']);
  for (const [list, apply] of RULES) if (has(list)) apply(p);
  return {
    base: p.base,
    pitch: round2(clamp(p.pitch, 0.5, 2)),
    rate: round2(clamp(p.rate, 0.5, 2)),
    warmth: round2(clamp(p.warmth, -1, 1)),
    brightness: round2(clamp(p.brightness, -1, 1)),
    breathiness: round2(clamp(p.breathiness, 0, 1)),
    room: round2(clamp(p.room, 0, 1)),
    timbre: round2(clamp(p.timbre, 0.8, 1.25)),
  };
}

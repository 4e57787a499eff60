// Speech text preparation: turns model output into speakable sentences and gives each one its
// delivery (style instructions for the neural voice, the pause after it, a filler while the model
// thinks, the moment the follow-up listening may open). Pure text processing: no DOM, no bridge
// calls, no events; the only state is inside the sentence feeders it creates.

export const FILLER_DELAY_MS = 1100; // wait for a first sentence before saying a filler
export const NEAR_END = 0.85; // share of a sentence's playing time before follow-up may open

const MAX_STYLE = 500;
const MAX_CLEAN = 2400;
const MIN_SENTENCE = 4;

const TONES = {
  calm: 'Speak calmly and softly, at an unhurried pace.',
  warm: 'Speak warmly and affectionately, like talking with a close friend.',
  playful: 'Speak playfully, with a smile in your voice.',
  professional: 'Speak clearly and professionally, with confident, measured delivery.',
};

const MOODS = {
  excited: { cue: 'Sound genuinely excited — bright, quick and lively.', pace: 0.6 },
  happy: { cue: 'Sound cheerful and warm.', pace: 0.9 },
  love: { cue: 'Sound warm and affectionate.', pace: 0.9 },
  surprised: { cue: 'Sound pleasantly surprised.', pace: 0.8 },
  worried: { cue: 'Sound gentle and reassuring, a little concerned.', pace: 1.35 },
  annoyed: { cue: 'Sound mildly annoyed but still composed.', pace: 1.2 },
  sleeping: { cue: 'Sound soft and sleepy.', pace: 1.5 },
  thinking: { cue: 'Sound thoughtful, taking a moment.', pace: 1.15 },
};

const CUE_TRAIL = 'Let it trail off softly.';
const CUE_QUESTION = 'Ask it like a real question, with a gentle rise at the end.';
const CUE_SORRY = 'Sound sincere and gentle.';
const CUE_CONVICTION = 'Say it with conviction.';

const FILLERS = ['Hmm, let me think…', 'One sec…', 'Let me think about that…', 'Okay, thinking…'];

const APOLOGY =
  /^(?:i['’]m |i am )?(?:so |very )?sorry\b|^(?:my apologies|unfortunately|i apologi[sz]e)\b/i;
const CLOSERS = /["'”’)\]]+$/;
const ABBREVIATION =
  /(?:^|[^A-Za-z.])(?:mr|mrs|ms|dr|prof|sr|jr|st|vs|etc|fig|no|approx|dept|inc|ltd|co|e\.g|i\.e|a\.m|p\.m)\.$/i;
const INITIALS = /(?:^|[^A-Za-z.])(?:[A-Za-z]\.\s?){0,3}[A-Za-z]\.$/;

// The speakable form of a text: Markdown marks, code, links, tables, rules and emoji removed,
// white space collapsed, at most 2400 characters.
export function clean(text) {
  let s = String(text ?? '');
  s = s.replace(/```[\s\S]*?```/g, ' (code block) ');
  s = s.replace(/`([^`]+)`/g, '$1');
  s = s.replace(/\*\*([^*]+)\*\*/g, '$1');
  s = s.replace(/\*([^*]+)\*/g, '$1');
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  s = s.replace(/https?:\/\/\S+/g, 'a link');
  s = s.replace(/^[ \t]*#+[ \t]*/gm, '');
  s = s.replace(/^[ \t]*[-*+][ \t]+/gm, '');
  s = s.replace(/^[ \t]*\d+[.)][ \t]+/gm, '');
  s = s.replace(/^[ \t]*\|.*\|[ \t]*$/gm, ' ');
  s = s.replace(/^[ \t]*[-*_]{3,}[ \t]*$/gm, ' ');
  s = s.replace(/[\u{1F300}-\u{1FAFF}\u{2600}-\u{27BF}]/gu, '');
  s = s.replace(/\s+/g, ' ').trim();
  if (s.length > MAX_CLEAN) s = Array.from(s).slice(0, MAX_CLEAN).join('');
  return s;
}

// The sentence trimmed with its trailing quotes and brackets ignored.
function core(sentence) {
  return String(sentence ?? '').trim().replace(CLOSERS, '');
}

// Speaking instructions for one sentence: the user's base text, the tone, the mood's cue and
// a cue for how the sentence ends; empty when none applies.
export function composeStyle({ base = '', mode = 'auto', text = '', mood = '' } = {}) {
  const parts = [];
  const b = String(base ?? '').replace(/\s+/g, ' ').trim();
  if (b) parts.push(b);
  if (Object.hasOwn(TONES, mode)) parts.push(TONES[mode]);
  if (Object.hasOwn(MOODS, mood)) parts.push(MOODS[mood].cue);
  const s = core(text);
  const last = s.slice(-1);
  if (last === '…') parts.push(CUE_TRAIL);
  else if (last === '?' || s.slice(-2, -1) === '?') parts.push(CUE_QUESTION);
  else if (APOLOGY.test(s)) parts.push(CUE_SORRY);
  else if (last === '!') parts.push(CUE_CONVICTION);
  let out = parts.join(' ');
  if (out.length > MAX_STYLE) {
    const cut = out.lastIndexOf(' ', MAX_STYLE);
    out = out.slice(0, cut > 0 ? cut : MAX_STYLE).trimEnd();
  }
  return out;
}

// The pause after a sentence in ms, stretched or shortened by the mood.
export function pauseFor(sentence, mood = '') {
  const last = core(sentence).slice(-1);
  let ms = 110;
  if (last === '…') ms = 280;
  else if (last === '?' || last === '!') ms = 200;
  else if (last === ':') ms = 140;
  const factor = Object.hasOwn(MOODS, mood) ? MOODS[mood].pace : 1;
  return Math.round(ms * factor);
}

// One filler to say while the model is slow; the seed (0..1) picks it.
export function thinkFiller(seed = Math.random()) {
  let x = typeof seed === 'number' && !Number.isNaN(seed) ? seed : 0;
  x = Math.min(1, Math.max(0, x));
  return FILLERS[Math.min(FILLERS.length - 1, Math.floor(x * FILLERS.length))];
}

// Milliseconds into a clip of the given length at which the follow-up window may open.
export function nearEndMs(seconds) {
  if (typeof seconds !== 'number' || !(seconds > 0) || !Number.isFinite(seconds)) return 0;
  return Math.round(seconds * 1000 * NEAR_END);
}

// Takes one complete sentence (or line) from the front of buf: {sentence, rest}, or null while
// none is complete yet.
function takeSentence(buf) {
  const ends = /[.!?…]+["'”’)\]]*(?=\s|$)/g;
  let found = null;
  for (let m; (m = ends.exec(buf)); ) {
    const end = m.index + m[0].length;
    const candidate = buf.slice(0, end).trim();
    if (candidate.length < MIN_SENTENCE) continue;
    const bare = candidate.replace(CLOSERS, '');
    if (ABBREVIATION.test(bare) || INITIALS.test(bare)) continue;
    const next = /\S/.exec(buf.slice(end));
    if (next && next[0] >= 'a' && next[0] <= 'z') continue;
    found = { end, sentence: candidate };
    break;
  }
  // Only the stretch before the candidate is searched, so a long reply stays linear.
  const nl = found ? buf.slice(0, found.end).indexOf('\n') : buf.indexOf('\n');
  if (nl >= 0 && (!found || nl < found.end)) {
    const line = buf.slice(0, nl).trim();
    if (line.length >= MIN_SENTENCE) found = { end: nl, sentence: line };
  }
  if (!found) return null;
  return { sentence: found.sentence, rest: buf.slice(found.end).replace(/^\s+/, '') };
}

// Drops code fences from a stream of pieces. Backticks at the very end of a piece are held back
// because a fence can be split across pieces; a fence never closed drops everything after it.
function createCodeFilter() {
  let inFence = false;
  let held = '';
  function run(text) {
    let out = '';
    let i = 0;
    for (;;) {
      const f = text.indexOf('```', i);
      if (f < 0) {
        if (!inFence) out += text.slice(i);
        return out;
      }
      if (!inFence) out += text.slice(i, f) + ' ';
      inFence = !inFence;
      i = f + 3;
    }
  }
  return {
    push(piece) {
      let text = held + piece;
      held = '';
      const tail = /`+$/.exec(text);
      if (tail && tail[0].length <= 2) {
        held = tail[0];
        text = text.slice(0, tail.index);
      }
      return run(text);
    },
    flush() {
      const text = held;
      held = '';
      return run(text);
    },
  };
}

// A sentence feeder for one streamed reply: push(piece) → sentences complete now (cleaned,
// non-empty); finish() → the rest as a list of at most one sentence.
export function createSentenceFeeder({ maxLen = 260 } = {}) {
  const code = createCodeFilter();
  let buf = '';
  const emit = (out, s) => {
    const c = clean(s);
    if (c) out.push(c);
  };
  return {
    push(piece) {
      const out = [];
      if (!piece) return out;
      buf += code.push(String(piece));
      for (let t; (t = takeSentence(buf)); ) {
        buf = t.rest;
        emit(out, t.sentence);
      }
      if (buf.length > maxLen) {
        const lim = maxLen - 20;
        let cut = -1;
        const blanks = /\s/g;
        for (let m; (m = blanks.exec(buf)) && m.index <= lim; ) cut = m.index;
        if (cut < 80) {
          const comma = buf.lastIndexOf(',', lim);
          cut = comma >= 80 ? comma + 1 : lim;
        }
        emit(out, buf.slice(0, cut));
        buf = buf.slice(cut).replace(/^\s+/, '');
      }
      return out;
    },
    finish() {
      const out = [];
      buf += code.flush();
      if (/\S/.test(buf)) emit(out, buf);
      buf = '';
      return out;
    },
  };
}

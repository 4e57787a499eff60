// The automatic emotions: one engine per page that derives the character's mood from what is
// happening (ongoing activities, a short-lived reaction, how long the user has been away), and
// `feel`, the on-device keyword and emoji sentiment of a text.
// Calls: no bridge methods. Events: none itself; the page feeds it the back end's "brain:mood"
// (`signal`), the voice events (`listen`), the speech output (`activity`) and the user's input
// (`poke`, `clicked`, `hear`). Touches no DOM; timers and the clock can be injected for tests.

// Ongoing activities outrank each other by these priorities.
export const PRIORITY = Object.freeze({ listening: 30, speaking: 20, thinking: 10 });

// Tried in this order; a later row must score strictly more to win.
export const LEXICON = Object.freeze([
  {
    mood: 'love', weight: 2,
    pattern: /\b(love (you|it|this)|thank(s| you)|thx|appreciate|you'?re (the best|amazing|sweet|cute|awesome)|cute|adorable|sweet of you)\b|<3|❤|💕|😍|🥰/gi,
  },
  {
    mood: 'excited', weight: 1.6,
    pattern: /\b(yay|woo+|hooray|awesome|amazing|incredible|fantastic|congrat\w*|celebrat\w*|birthday|can'?t wait|let'?s go|excited|all done|success(fully)?|completed|it works|nailed it)\b|🎉|🥳/gi,
  },
  {
    mood: 'happy', weight: 1,
    pattern: /\b(great|good|nice|cool|glad|happy|fun|perfect|lovely|brilliant|sounds good|ok(ay)? thanks|haha+|lol|lmao)\b|😊|🙂|😄|😂/gi,
  },
  {
    mood: 'surprised', weight: 1.4,
    pattern: /\b(wow|whoa|woah|no way|omg|oh my|seriously|unexpected|surpris\w*)\b|what\?!|😮|😲|🤯/gi,
  },
  {
    mood: 'worried', weight: 1.2,
    pattern: /\b(sorry|problem|issue|error|fail(ed|ure)?|unfortunately|can'?t|cannot|unable|worried|anxious|sad|sick|ill|hurt|tired|stress(ed)?|deadline|urgent|help me|broken|lost|scared|afraid)\b|😟|😢|😭/gi,
  },
  {
    mood: 'annoyed', weight: 1.5,
    pattern: /\b(stupid|hate|annoying|useless|shut up|angry|furious|terrible|worst|wrong again|ugh+|wtf|ridiculous)\b|😠|😡|🙄/gi,
  },
  {
    mood: 'sleeping', weight: 2.5,
    pattern: /\b(good ?night|nighty|going to (bed|sleep)|bed ?time|sleepy|nap time)\b/gi,
  },
  { mood: 'thinking', weight: 0.8, pattern: /\b(hmm+|let me think|thinking about|not sure|i wonder|maybe|consider)\b/gi },
]);

// One short line per mood; "{name}" is the assistant's name.
export const CAPTIONS = Object.freeze({
  idle: 'Ready when you are',
  happy: 'Happy to help',
  excited: 'All done, hooray',
  listening: 'I’m listening…',
  thinking: 'Thinking it through…',
  speaking: 'Talking…',
  sleeping: 'Resting. Say “Hey {name}”',
  love: 'Aww, thank you',
  surprised: 'Oh, something new',
  worried: 'Hmm, let’s sort this out',
  annoyed: 'Hmm, that didn’t work',
  dizzy: 'Whoa, give me a second',
});

const MAX_TEXT = 4000; // longer texts are judged by their start
const EXCLAIMING = new Set(['excited', 'surprised']);

// The dominant mood of a text, or "" when it is neutral.
export function feel(text) {
  if (typeof text !== 'string' || text === '') return '';
  const t = text.slice(0, MAX_TEXT);
  const bangs = t.split('!').length - 1;
  let best = '';
  let top = 0;
  for (const { mood, weight, pattern } of LEXICON) {
    const n = t.match(pattern)?.length ?? 0;
    let score = n * weight;
    if (n > 0 && EXCLAIMING.has(mood)) score += Math.min(1, 0.25 * bangs);
    if (score > top) {
      top = score;
      best = mood;
    }
  }
  return top >= 1 ? best : '';
}

const LISTEN_TIMEOUT_MS = 12000; // the end of listening is lost when the microphone fails
const CLICK_WINDOW_MS = 2000;
const DIZZY_CLICKS = 5;
const CLICK_MOODS = ['love', 'happy', 'excited', 'surprised'];
const STILL_REACTING = new Set(['dizzy', 'worried', 'excited']); // with automatic emotions off
const SHOWS_THROUGH_THINKING = new Set(['dizzy', 'worried']);
const MINUTE = 60000;

// Timers, clock and chance; tests replace them.
const SYSTEM = {
  now: () => Date.now(),
  random: () => Math.random(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id),
};

// The engine. `apply` receives each new mood. Not shared between pages: each page makes one.
export class Emotion {
  constructor(apply, env = {}) {
    this.env = { ...SYSTEM, ...env };
    this.apply = apply;
    this.activities = new Set();
    this.reaction = null; // {mood, until} in clock milliseconds
    this.lastInput = this.env.now();
    this.current = null; // the mood last handed to apply
    this.auto = true;
    this.expressiveness = 0.7;
    this.name = 'Ardun';
    this.clicks = [];
    this.listenTimer = null;
    // One timer, set for the next moment the mood can change by itself (a reaction ending, the
    // user away long enough, the night starting or ending): none while nothing can change.
    this.timer = null;
    this.wakeAt = Infinity;
    this.update();
  }

  // Takes autoEmotions, expressiveness and assistantName from a settings record.
  configure(settings) {
    if (!settings || typeof settings !== 'object') return;
    this.auto = settings.autoEmotions !== false;
    const e = settings.expressiveness;
    // Out-of-range values would make reactions last less than nothing or for ever.
    this.expressiveness = Number.isFinite(e) ? Math.min(1, Math.max(0, e)) : 0.7;
    this.name = settings.assistantName || 'Ardun';
    this.update();
  }

  destroy() {
    this.env.clearTimeout(this.timer);
    this.timer = null;
    this.wakeAt = -1; // never planned again
    this.env.clearTimeout(this.listenTimer);
    this.listenTimer = null;
  }

  activity(name, on) {
    if (on) this.activities.add(name);
    else this.activities.delete(name);
    this.update();
  }

  // Listening on or off; switched on, it ends by itself after `timeoutMs`.
  listen(on, timeoutMs = LISTEN_TIMEOUT_MS) {
    this.env.clearTimeout(this.listenTimer);
    this.listenTimer = null;
    this.activity('listening', !!on);
    if (on) {
      this.listenTimer = this.env.setTimeout(() => {
        this.listenTimer = null;
        this.activity('listening', false);
      }, timeoutMs);
    }
  }

  // A mood signal of the back end ("brain:mood").
  signal(mood) {
    const m = mood === 'sleepy' ? 'sleeping' : mood;
    switch (m) {
      case 'thinking':
      case 'speaking': // the back end speaks while the reply is being written
        this.activity('thinking', true);
        break;
      case 'happy':
      case 'idle':
        this.activity('thinking', false);
        break;
      case 'listening':
        this.poke();
        this.listen(true);
        break;
      case 'dizzy':
        this.activities.delete('thinking');
        this.react('dizzy');
        break;
      default:
        this.react(m);
    }
  }

  // A short reaction; without a duration it lasts 2200 to 6000 ms by the expressiveness.
  react(mood, ms) {
    if (!mood) return;
    if (!this.auto && !STILL_REACTING.has(mood)) return;
    const d = Number.isFinite(ms) ? ms : 2200 + 3800 * this.expressiveness;
    this.reaction = { mood, until: this.env.now() + d };
    this.update();
  }

  // Reacts to the feeling of a text from either side; returns it ("" when neutral).
  hear(text, _who) {
    const f = feel(text);
    if (f) this.react(f, f === 'sleeping' ? 9000 : undefined);
    return f;
  }

  // The user is active again.
  poke() {
    this.lastInput = this.env.now();
    if (this.current === 'sleeping' && this.auto) this.react('surprised', 1400);
    else this.update();
  }

  // The character was clicked; returns the reaction mood.
  clicked() {
    const now = this.env.now();
    this.clicks = this.clicks.filter((c) => now - c <= CLICK_WINDOW_MS);
    this.clicks.push(now);
    this.poke();
    if (this.clicks.length >= DIZZY_CLICKS) {
      this.clicks = [];
      this.react('dizzy', 2600);
      return 'dizzy';
    }
    const n = CLICK_MOODS.length;
    const m = CLICK_MOODS[Math.min(n - 1, Math.floor(this.env.random() * n))];
    this.react(m, 2000);
    return m;
  }

  caption(mood = this.current) {
    const line = Object.hasOwn(CAPTIONS, mood) ? CAPTIONS[mood] : CAPTIONS.happy;
    return line.replaceAll('{name}', this.name);
  }

  // The calm mood when nothing is going on: idle and then asleep while the user is away,
  // sooner at night.
  baseline() {
    if (!this.auto) return 'happy';
    const now = this.env.now();
    const idle = now - this.lastInput;
    const hour = new Date(now).getHours();
    const night = hour >= 23 || hour < 6;
    if (idle > (night ? 2 : 5) * MINUTE) return 'sleeping';
    if (idle > (night ? 45000 : 90000)) return 'idle';
    return 'happy';
  }

  mood() {
    const now = this.env.now();
    const live = this.reaction && this.reaction.until > now ? this.reaction : null;
    let top = '';
    for (const a of this.activities) {
      if (!top || (PRIORITY[a] ?? 0) > (PRIORITY[top] ?? 0)) top = a;
    }
    if (top) {
      if (top === 'thinking' && live && SHOWS_THROUGH_THINKING.has(live.mood)) return live.mood;
      return top;
    }
    if (live) return live.mood;
    this.reaction = null;
    return this.baseline();
  }

  // When the mood can next change without anything happening: Infinity for never.
  nextChange() {
    const now = this.env.now();
    let at = this.reaction && this.reaction.until > now ? this.reaction.until : Infinity;
    if (this.auto) {
      // The baseline's limits are "more than", so each is seen a millisecond after it.
      for (const limit of [45000, 90000, 2 * MINUTE, 5 * MINUTE]) {
        const t = this.lastInput + limit + 1;
        if (t > now) at = Math.min(at, t);
      }
      const hour = new Date(now);
      hour.setMinutes(60, 0, 0); // the next full hour, when the night may begin or end
      at = Math.min(at, hour.getTime());
    }
    return at;
  }

  plan() {
    if (this.wakeAt < 0) return; // destroyed
    const at = this.nextChange();
    if (at === this.wakeAt) return;
    this.env.clearTimeout(this.timer);
    this.timer = null;
    this.wakeAt = at;
    if (at === Infinity) return;
    this.timer = this.env.setTimeout(() => {
      this.timer = null;
      this.wakeAt = Infinity;
      this.update();
    }, Math.max(0, at - this.env.now()));
  }

  update() {
    const m = this.mood();
    this.plan();
    if (m === this.current) return;
    this.current = m;
    try {
      this.apply?.(m);
    } catch (err) {
      console.error('emotion apply', err);
    }
  }
}

// The Settings page's decisions that need no document: the thirteen tabs in order, which tab
// a visit opens, the uptime text of the About tab, the languages offered and the small number
// helpers the tabs share. Pure: no DOM, no bridge calls, no events.

// [id, label] in the order the tab bar shows them.
export const TABS = Object.freeze([
  ['general', 'General'],
  ['appearance', 'Appearance'],
  ['voice', 'Voice & listening'],
  ['hands', 'Finger drag'],
  ['widget', 'Floating widget'],
  ['sounds', 'Sounds'],
  ['models', 'AI models'],
  ['shortcuts', 'Shortcuts'],
  ['account', 'Account'],
  ['remote', 'Remote access'],
  ['updates', 'Updates'],
  ['backup', 'Backups'],
  ['about', 'About'],
]);

// The tab a visit opens: the requested id when it names a tab, else "general".
export function firstTab(requested) {
  return TABS.some(([id]) => id === requested) ? requested : 'general';
}

// Uptime in seconds as "2d 3h", "1h 0m" or "5m"; seconds are never shown and a value that is
// not a number counts as 0.
export function fmtUp(seconds) {
  const n = Number(seconds);
  const s = Number.isFinite(n) && n > 0 ? n : 0;
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

// [value, label] of the reply and recognition languages, in the order offered.
export const LANGS = Object.freeze([
  ['en', 'English'], ['en-GB', 'English (UK)'], ['en-US', 'English (US)'], ['ga', 'Gaeilge'],
  ['es', 'Español'], ['fr', 'Français'], ['de', 'Deutsch'], ['it', 'Italiano'],
  ['pt', 'Português'], ['nl', 'Nederlands'], ['pl', 'Polski'], ['hi', 'हिन्दी'], ['ml', 'മലയാളം'],
  ['ta', 'தமிழ்'], ['ar', 'العربية'], ['zh', '中文'], ['ja', '日本語'], ['ko', '한국어'],
  ['ru', 'Русский'], ['tr', 'Türkçe'],
]);

// A fraction as a rounded per cent: 0.655 → "66%".
export const pct = (v) => `${Math.round((Number(v) || 0) * 100)}%`;

// The first letter in upper case.
export const label = (s) => {
  const t = String(s ?? '');
  return t.charAt(0).toUpperCase() + t.slice(1);
};

// The sum of a map's numeric values (the About tab's "Tokens used").
export function sumValues(map) {
  let total = 0;
  for (const v of Object.values(map ?? {})) {
    const n = Number(v);
    if (Number.isFinite(n)) total += n;
  }
  return total;
}

// A style's button text: its prompt cut to 90 characters, "…" added when it was longer.
export function styleBlurb(prompt) {
  const chars = Array.from(String(prompt ?? ''));
  return chars.length > 90 ? chars.slice(0, 90).join('') + '…' : chars.join('');
}

// Link and source filters: the only way a text becomes an `href` or a `src` on a page. Pure: no
// DOM, no bridge calls, no events.

// A reserved host that never resolves: relative links resolve against it and stay harmless.
const BASE = 'https://base.invalid/';
const LINK_SCHEMES = new Set(['https:', 'http:', 'mailto:']);
// The sign-in provider's account pictures, the only outside images a page shows.
const PICTURE_HOST = 'https://lh3.googleusercontent.com/';
const RELATIVE_PATH = /^[A-Za-z0-9_./-]+$/;

// The absolute link when its scheme is http, https or mailto, else "" (also for text that
// cannot be parsed). The URL parser drops the tabs, line breaks and control characters that
// would otherwise hide a "javascript:" scheme.
export function safeUrl(text) {
  if (typeof text !== 'string' || text.trim() === '') return '';
  let url;
  try {
    url = new URL(text, BASE);
  } catch {
    return '';
  }
  return LINK_SCHEMES.has(url.protocol) ? url.href : '';
}

// The text when it is an acceptable image or media source, else "": data images, video and
// audio, blob addresses, account pictures, and plain relative paths inside the app.
export function safeSrc(text) {
  if (typeof text !== 'string') return '';
  if (/^data:(?:image|video|audio)\//.test(text)) return text;
  if (text.startsWith('blob:') || text.startsWith(PICTURE_HOST)) return text;
  // "//host/x" would load from another host, so a relative path may not start with two slashes.
  if (RELATIVE_PATH.test(text) && !text.includes('..') && !text.startsWith('//')) return text;
  return '';
}

// Direction controls: the embeddings and overrides (U+202A–U+202E), the isolates (U+2066–U+2069)
// and the marks (U+200E, U+200F, U+061C). An override reorders the letters after it, so an
// outside text can show "gnp.exe" as "exe.png"; these two functions make them visible as
// "[U+202E]" instead, where the text is not meant to carry them.
const OVERRIDES = /[\u202A-\u202E]/g;
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;
const codePoint = (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`;

// A file name, path or link as it should be read: every direction control shown as its code.
export function showDirectionControls(text) {
  return String(text ?? '').replace(DIRECTION_CONTROLS, codePoint);
}

// Prose from outside (a reply, a message): only the embeddings and overrides shown as their
// codes; the marks and isolates that right-to-left writing uses stay as they are.
export function showOverrides(text) {
  return String(text ?? '').replace(OVERRIDES, codePoint);
}

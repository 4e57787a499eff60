// The chat page's decisions that need no document: typed device commands, the camera request
// test, tool-step lines, token counts, the reply verdict, the stale-"done" test, search-hit
// highlighting, audit rows of the status panel, the message-menu position and text insertion
// into the composer. Pure: no DOM, no bridge calls, no events.

const OFF_WORDS = [/\b(stop|off|end|quit|pause|disable|deactivate)\b/i, /\b(don['’]?t|do not|never|no longer)\b/i];
const ON_WORD = /\b(start|enable|activate|begin|turn on|switch on|use)\b/i;
const LIVE = /\b(live|real-?time)\b/i;
const CAMERA = /\b(camera|webcam)\b/i;
const LOOK = /\b(look|see|watch|view|show|check|use)\b/i;
const FINGER = /\bfinger[- ]?drag\b|\bhand (?:control|mouse|tracking)\b/i;

// The sources whose brain events the chat page shows.
export const CHAT_SOURCES = new Set(['chat', 'voice', '']);
export const shownSource = (source) => CHAT_SOURCES.has(source ?? '');

export const TOOL_CHIPS = Object.freeze([
  ['Web search', 'web.'], ['Files', 'fs.'], ['Shell', 'shell.'], ['Browser', 'browser.'],
  ['Notes', 'notes.'], ['Reminders', 'reminders.'], ['Math', 'math'],
]);

export const WELCOME_SUGGESTIONS = Object.freeze([
  'What’s on my reminders?', 'Remind me to stretch at 6pm', 'Search the web for today’s tech news',
  'Look at my camera and tell me what you see', 'Remember that my favourite colour is purple',
]);

export const REPORT_REASONS = Object.freeze([
  'Wrong answer', 'Made something up', 'Unsafe or inappropriate', 'Ignored my instructions',
  'Voice or audio problem', 'Other',
]);

export const hasOffWord = (text) => OFF_WORDS.some((re) => re.test(text));
export const hasOnWord = (text) => ON_WORD.test(text);

// A typed device command handled in the page: {kind: "live" | "fingerdrag", on}, or null for
// text that goes to the assistant (anything with an attachment, or a mere mention without an
// on or off word).
export function deviceCommand(text, hasAttachment = false) {
  if (hasAttachment) return null;
  const off = hasOffWord(text);
  const on = hasOnWord(text);
  if (!off && !on) return null;
  if (LIVE.test(text) && CAMERA.test(text)) return { kind: 'live', on: !off };
  if (FINGER.test(text)) return { kind: 'fingerdrag', on: on && !off };
  return null;
}

// Whether a text asks for one camera frame to go with it.
export function isCameraRequest(text, hasAttachment = false) {
  return !hasAttachment && !hasOffWord(text) && CAMERA.test(text) && LOOK.test(text);
}

// Cuts a text to n characters (code points), adding "…" when it was longer.
export function cut(text, n, ellipsis = true) {
  const chars = [...String(text ?? '')];
  if (chars.length <= n) return chars.join('');
  return chars.slice(0, n).join('') + (ellipsis ? '…' : '');
}

// The argument line of a running tool: key=value pairs, two blanks apart.
export function argLine(args) {
  if (!args || typeof args !== 'object') return '';
  const line = Object.entries(args)
    .map(([k, v]) => `${k}=${typeof v === 'string' ? v : JSON.stringify(v)}`)
    .join('  ');
  return cut(line, 200);
}

// "ok" or "bad" for a finished tool status.
export const toolDot = (status) => (status === 'done' || status === 'ok' ? 'ok' : 'bad');

// The tool-chip prefixes a tool name lights up.
export const chipPrefixes = (tool) => TOOL_CHIPS.map(([, p]) => p).filter((p) => String(tool ?? '').startsWith(p));

// Tokens of a usage record, either naming.
export function tokenCount(usage) {
  const u = usage ?? {};
  const n = (v) => (Number.isFinite(v) ? v : 0);
  return n(u.input ?? u.prompt) + n(u.output ?? u.completion);
}

// The reaction to a finished reply: "excited" when every step succeeded, "worried" when one
// failed, null without steps.
export function stepsVerdict(steps) {
  if (!Array.isArray(steps) || steps.length === 0) return null;
  return steps.every((s) => s?.ok) ? 'excited' : 'worried';
}

// Whether a "brain:done" belongs to a turn other than the running stream (a stopped turn that
// finished late).
export function isStaleDone(stream, result) {
  if (!stream) return true;
  const r = result ?? {};
  if (r.conv && stream.conv && r.conv !== stream.conv) return true;
  if (r.messageId && stream.id && r.messageId !== stream.id) return true;
  return false;
}

// A message's meta text as an object; {} when it isn't JSON.
export function parseMeta(meta) {
  try {
    const v = JSON.parse(meta || '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

// Whether the newest conversation is recent enough (under 12 hours) to reopen.
export const reopenLatest = (conv, now = Date.now()) =>
  Boolean(conv?.id) && now - (Number(conv.updated) || 0) < 12 * 3600 * 1000;

export function welcomeText(userName, assistant) {
  return `${userName ? `Hi, ${userName}` : 'Hi'}. I’m ${assistant}. Ask me anything, or tap a suggestion below.`;
}

// The snippet cut into parts, every occurrence of the query (ignoring case, left to right, no
// overlaps) marked bold.
export function highlightParts(snippet, query) {
  const text = String(snippet ?? '');
  const q = String(query ?? '').toLowerCase();
  if (!q) return [{ text, bold: false }];
  const lower = text.toLowerCase();
  const parts = [];
  let at = 0;
  for (let i = lower.indexOf(q); i !== -1; i = lower.indexOf(q, at)) {
    if (i > at) parts.push({ text: text.slice(at, i), bold: false });
    parts.push({ text: text.slice(i, i + q.length), bold: true });
    at = i + q.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), bold: false });
  return parts;
}

// The status panel's view of one audit row: {dot, title, line}.
export function auditView(row) {
  const r = row ?? {};
  const outcome = r.outcome ?? '';
  const dot = outcome === 'ok' || outcome === 'allowed' ? 'ok'
    : ['denied', 'error', 'blocked'].includes(outcome) ? 'bad' : '';
  let title = String(r.action || r.actor || 'activity').replace(/[._:]+/g, ' ');
  title = title.replace(/^[a-z]/, (c) => c.toUpperCase());
  return { dot, title, line: r.detail || r.actor || outcome };
}

// The learner bar's width in percent.
export function learnerWidth(stats) {
  if (!stats) return 0;
  if (stats.pending > 0) return Math.round(Math.min(1, Math.max(0.04, Number(stats.progress) || 0)) * 100);
  return Math.min(100, 4 + 16 * Math.log10(1 + (Number(stats.knowledge) || 0)));
}

// Where the more-actions menu goes (fixed to the window).
export function menuPosition(button, menu, win) {
  const left = Math.max(8, Math.min(win.width - menu.width - 8, button.left - 40));
  let top = button.bottom + 6;
  if (top + menu.height > win.height - 8) top = Math.max(8, button.top - 6 - menu.height);
  return { left, top };
}

// Inserts text at the selection of an input value: a blank goes in front when the text before
// does not end with white space. Returns {value, caret}.
export function insertAt(value, start, end, text) {
  const before = value.slice(0, start);
  const pad = before !== '' && !/\s$/.test(before) ? ' ' : '';
  const next = before + pad + text + value.slice(end);
  return { value: next, caret: before.length + pad.length + text.length };
}

export const quoteText = (text) => String(text ?? '').split('\n').map((l) => '> ' + l).join('\n') + '\n\n';

// Puts a tool-chip prefix in front of the input unless it is there already. Returns {value, caret}.
export function prefixInput(value, prefix) {
  if (value.toLowerCase().startsWith(prefix.toLowerCase())) {
    const rest = value.slice(prefix.length);
    return { value, caret: prefix.length + (rest.startsWith(' ') ? 1 : 0) };
  }
  const sep = value.startsWith(' ') ? '' : ' ';
  return { value: prefix + sep + value, caret: prefix.length + 1 };
}

// A provider's display label from the start-up record's provider rows; the id when unknown.
export function providerName(id, rows) {
  const row = (Array.isArray(rows) ? rows : []).find((r) => r?.id === id);
  return row?.label || String(id ?? '');
}

// The line under a reply that another route answered than the one chosen (a fallback after a
// failure, a repaired model), or '' when the chosen one answered.
export function answeredByLine(result, rows) {
  const r = result ?? {};
  const chosen = r.chosen;
  if (!chosen?.provider || !r.route?.provider) return '';
  const name = (route) => providerName(route.provider, rows) + (route.model ? ` · ${route.model}` : '');
  return `Answered by ${name(r.route)} instead of ${name(chosen)}.`;
}

// The line under a reply cut short: why it stopped, in the service's words.
export const cutOffLine = (reason) => `Cut off: ${String(reason ?? '').trim() || 'the model stopped before the end'}`;

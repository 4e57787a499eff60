// The automation and Zizo-Riri pages' pure decisions: the picker tables, a trigger's short
// description, intervals in words, the shape of a new rule and of an empty trigger or action,
// the minutes field, weekday chips, the JSON boxes and the masked webhook token, and the bee
// templates and swatches. No DOM, no bridge calls, no events.

export const TRIGGERS = Object.freeze([
  ['manual', 'Manual'], ['time', 'Time'], ['event', 'Event'], ['webhook', 'Webhook'], ['voice', 'Voice phrase'], ['file', 'File change'],
]);
export const ACTIONS = Object.freeze([
  ['notify', 'Notify me'], ['prompt', 'Ask Ardun (prompt)'], ['tool', 'Run a tool'], ['message', 'Send a message'],
]);
export const CHANNELS = Object.freeze([['telegram', 'Telegram'], ['whatsapp', 'WhatsApp']]);
export const DAYS = Object.freeze(['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat']);
export const MAX_ACTIONS = 20;

// An interval in its largest whole unit: "2 d", "2 h", "5 min", "90 s".
export function everyText(seconds) {
  const s = Math.round(Number(seconds) || 0);
  if (s > 0 && s % 86400 === 0) return `${s / 86400} d`;
  if (s > 0 && s % 3600 === 0) return `${s / 3600} h`;
  if (s > 0 && s % 60 === 0) return `${s / 60} min`;
  return `${s} s`;
}

// The chip text of a trigger.
export function triggerText(t) {
  switch (t?.type) {
    case 'time': {
      if (!t.at) return 'every ' + everyText(t.every);
      const days = Array.isArray(t.weekdays) ? t.weekdays : [];
      return 'daily ' + t.at + (days.length ? ' (' + days.map((d) => 'SMTWTFS'.charAt(d)).join('') + ')' : '');
    }
    case 'event': return 'event: ' + (t.event ?? '');
    case 'voice': return 'voice: “' + (t.phrase ?? '') + '”';
    case 'file': return 'file: ' + String(t.path ?? '').split(/[\\/]/).pop();
    case 'webhook': return 'webhook';
    default: return 'manual';
  }
}

// "1 action", "3 actions".
export function actionsText(n) {
  const c = Number(n) || 0;
  return `${c} action${c > 1 ? 's' : ''}`;
}

// The meta line of a rule.
export function runsLine(rule, ago) {
  return `${rule?.runs ?? 0} runs · last ${ago(rule?.lastRun)}`;
}

export function newRule() {
  return {
    name: '', enabled: true, mode: 'safe', trigger: { type: 'manual' },
    actions: [{ type: 'notify', title: 'Hello', body: '' }],
  };
}

// A deep copy through JSON, as the editor works on.
export const copyRule = (r) => JSON.parse(JSON.stringify(r ?? newRule()));

// An action of the type with nothing filled in (a message goes by Telegram unless chosen).
export function emptyAction(type) {
  return type === 'message' ? { type, channel: 'telegram' } : { type };
}

// `every` in seconds from the minutes field: 0 for an empty field.
export function everyFromMinutes(text) {
  const t = String(text ?? '').trim();
  if (!t) return 0;
  const n = Number(t);
  return Number.isFinite(n) ? Math.round(n * 60) : 0;
}

// The minutes field's text for `every`.
export function minutesOf(every) {
  const e = Number(every) || 0;
  return e ? String(e / 60) : '';
}

// The weekday list with the day added or removed.
export function toggleDay(days, d) {
  const list = Array.isArray(days) ? days.slice() : [];
  const at = list.indexOf(d);
  if (at >= 0) list.splice(at, 1);
  else list.push(d);
  return list;
}

// Reads a JSON box: {ok, value}; blank counts as `blank` (undefined: not allowed to be blank).
export function readJSON(text, blank) {
  const t = String(text ?? '').trim();
  if (!t) return blank === undefined ? { ok: false } : { ok: true, value: blank };
  try {
    return { ok: true, value: JSON.parse(t) };
  } catch {
    return { ok: false };
  }
}

// The record RuleSave receives from the editor's copy and its boxes; {error} when a box fails.
export function savePayload(rule, { name, mode, condition }) {
  const r = copyRule(rule);
  r.name = String(name ?? '').trim();
  r.mode = mode;
  const c = String(condition ?? '').trim();
  if (c) {
    const parsed = readJSON(c);
    if (!parsed.ok) return { error: 'Condition must be valid JSON' };
    r.condition = parsed.value;
  } else delete r.condition;
  delete r.webhookUrl;
  return { rule: r };
}

// The toast after an event was fired.
export function firedText(n) {
  const c = Number(n) || 0;
  return `${c} ${c === 1 ? 'rule' : 'rules'} triggered`;
}

// A secret shown with all but its last four characters hidden.
export function maskToken(token) {
  const t = String(token ?? '');
  if (t.length <= 4) return '•'.repeat(t.length);
  return '•'.repeat(Math.min(12, t.length - 4)) + t.slice(-4);
}

// ---- Zizo-Riri

export const SWATCHES = Object.freeze(['#FFE29A', '#FFC2DB', '#D6CCFF', '#C8F0DA', '#BDE4FF', '#FFD3B5']);

export const BEE_TEMPLATES = Object.freeze([
  { name: 'Research Bee', task: 'Search the web for the latest news about AI assistants and summarise the 3 most important items.', intervalSec: 3600 },
  { name: 'Reminder Bee', task: 'Check my reminders and tell me about anything due in the next hour.', intervalSec: 900 },
  { name: 'Memory Bee', task: 'Review what you learned today and save any important facts about me to memory.', intervalSec: 21600 },
  { name: 'Downloads Bee', task: 'List the newest files in my Downloads folder and tell me if anything looks like an installer I could tidy up.', intervalSec: 7200 },
]);

// The three figures: bees, running, total runs.
export function beeFigures(bees) {
  const list = Array.isArray(bees) ? bees : [];
  return {
    count: list.length,
    running: list.filter((b) => b.status === 'running').length,
    runs: list.reduce((n, b) => n + (Number(b.runs) || 0), 0),
  };
}

// The status tag: [text, style] with the style "", "warn" or "off".
export function beeTag(b) {
  if (b?.busy) return ['working', ''];
  if (b?.status === 'paused') return ['paused', 'warn'];
  if (b?.status === 'stopped') return ['stopped', 'off'];
  return [b?.status ?? '', ''];
}

// The buttons a bee offers, in order.
export function beeButtons(b) {
  return [
    b?.status === 'running' ? 'Pause' : 'Start',
    b?.status === 'stopped' ? null : 'Stop',
    'Run now', 'Edit', 'Logs', 'Remove',
  ].filter(Boolean);
}

// The run line of a bee.
export function beeLine(b, ago) {
  let line = `${b?.runs ?? 0} runs · ${b?.errors ?? 0} errors · last ${ago(b?.lastRun)}`;
  if (b?.status === 'running' && b?.nextRun) line += ' · next ' + ago(b.nextRun);
  return line;
}

// The interval sent for the minutes field: minutes × 60 in whole seconds.
export function beeInterval(minutes) {
  return Math.round((Number(minutes) || 0) * 60);
}

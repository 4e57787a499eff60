// The main page's decisions that need no document: the navigation list, router and route
// labels, the mode note, what the toast-making events show, the remote-sharing question, the
// throttle of error reports and the setup wizard's name check. Pure: no DOM, no bridge calls,
// no events.

/** @type {ReadonlyArray<[string, Array<[string, string, string]>]>} */
export const NAV = Object.freeze([
  ['Talk', [['chat', 'Chat', 'chat'], ['voice', 'Voice', 'mic'], ['create', 'Create', 'image']]],
  ['Ardun works', [
    ['bees', 'Zizo-Riri', 'bee'], ['focus', 'Focus', 'timer'], ['automations', 'Automations', 'bolt'],
    ['coding', 'Agentic coding', 'code'], ['hub', 'Messaging hub', 'send'],
  ]],
  ['Ardun knows', [['memory', 'Memory', 'memory'], ['library', 'Library', 'library'], ['integrations', 'Integrations', 'plug']]],
  ['You', [['security', 'Security', 'shield'], ['settings', 'Settings', 'sliders'], ['advanced', 'Advanced', 'wrench']]],
]);

export const MODE_PAGES = Object.freeze({
  coding: 'run commands and edit files',
  hub: 'send messages',
  automations: 'run automations',
  bees: 'run scheduled jobs',
  create: 'save files to this PC',
  integrations: 'call external apps',
});

// The page to show for a requested id: "chat" unless the id has a page.
export const resolvePage = (id, pages) => (id !== 'chat' && Object.hasOwn(pages, id) ? id : 'chat');

/** @param {ArdunSettings | null | undefined} settings */
export function routerLabel(settings) {
  const r = settings?.router ?? {};
  switch (r.strategy) {
    case 'fixed': return 'Fixed: ' + (r.provider || 'auto');
    case 'local-first': return 'Local first';
    case 'quality': return 'Best quality';
    default: return 'Hybrid router';
  }
}

// The title bar's route pill: {text, tip}.
export function routePill(route, settings) {
  if (route?.provider) return { text: `${route.provider} · ${route.model || 'auto'}`, tip: route.reason || '' };
  return { text: routerLabel(settings), tip: '' };
}

// The mode note for a page, or null.
export function modeNote(page, mode) {
  const phrase = MODE_PAGES[page];
  if (!phrase || !mode) return null;
  if (mode.id === 'safe') return `Safe mode: shell commands and deletions are blocked while working here (${phrase}).`;
  if (mode.canMutate) return null;
  return `${mode.label} mode is read-only — Ardun will not ${phrase} until you switch to Act or Auto.`;
}

// One happening can reach the page as two events (a fired reminder is both "notify" and
// "reminder", with the same title and text); the returned function answers true for a toast
// equal to one shown less than `windowMs` before, so the page shows it once.
export function toastRepeats(windowMs = 4000) {
  const shown = new Map();
  return (t, now) => {
    for (const [k, at] of shown) if (now - at >= windowMs) shown.delete(k);
    const key = `${t?.title ?? ''}\u0000${t?.text ?? ''}`;
    if (shown.has(key)) return true;
    shown.set(key, now);
    return false;
  };
}

// What a toast-making back-end event shows: {text, title, ms, error, action: page or method
// name, sound} or null when it shows nothing. ctx: {assistant, page}.
export function eventToast(name, p, ctx = {}) {
  const assistant = ctx.assistant || 'Ardun';
  switch (name) {
    case 'notify':
      return { text: p?.body ?? '', title: p?.title || assistant, sound: 'notify' };
    case 'reminder':
      return { text: p?.text ?? '', title: 'Reminder', ms: 15000, sound: 'notify' };
    case 'proactive':
      return { text: p?.text ?? '', title: `${assistant} suggests`, ms: 9000, sound: 'notify' };
    case 'automation:run':
      if (p?.ok) return null;
      return { text: p?.output || 'Automation failed', title: p?.rule?.name, error: true };
    case 'hub:message':
      if (p?.dir !== 'in' || ctx.page === 'hub') return null;
      return { text: p?.text ?? '', title: `${p?.name || p?.contact || ''} · ${p?.channel ?? ''}`, sound: 'notify' };
    case 'brain:notice':
      if (!p?.text) return null;
      return p.kind === 'no-model'
        ? { text: p.text, title: 'Connect an AI model', ms: 12000, action: { label: 'Fix', page: 'settings', tab: 'models' } }
        : { text: p.text, title: 'AI model problem', ms: 12000, error: true, action: { label: 'Fix', page: 'settings', tab: 'models' } };
    case 'update:available':
      if (!p?.available || p?.skipped) return null;
      return { text: `Version ${p.latest} is available.`, title: 'Update', ms: 10000, action: { label: 'See what’s new', page: 'settings', tab: 'updates' } };
    case 'update:ready':
      return { text: `Version ${p?.latest} is ready to install.`, title: 'Update ready', ms: 20000, action: { label: 'Restart now', method: 'InstallUpdate' } };
    case 'create:done':
      if (ctx.page === 'create') return null;
      return { text: p?.title || 'Your file is ready', title: 'Created ' + (p?.kind ?? ''), action: { label: 'View', page: 'create' } };
    case 'remote:ended':
      if (!p?.reason || p.reason === 'declined') return null;
      return { text: 'Screen sharing ended — ' + p.reason };
    default:
      return null;
  }
}

// The remote-sharing request's question and note. The back end names the controller `by`.
export function remoteQuestion(p, settings) {
  const who = p?.by || p?.name || 'One of your devices';
  const what = p?.viewOnly ? 'see your screen.' : 'see and control your screen (mouse and keyboard).';
  const hotkey = settings?.hotkeys?.stop || 'Ctrl+Alt+S';
  return {
    text: `${who} wants to ${what}`,
    note: `Only allow this if you started it yourself. You can stop at any time with the Stop button or ${hotkey}.`,
  };
}

// A sender of error reports: at most one every 30 s, each cut to 2000 characters.
export function errorReporter(send, now = () => Date.now()) {
  let last = -Infinity;
  return (text) => {
    const t = now();
    if (t - last < 30000) return false;
    last = t;
    Promise.resolve()
      .then(() => send(String(text).slice(0, 2000)))
      .catch(() => {});
    return true;
  };
}

// The setup wizard's names: {user, assistant} or {error}.
export function wizardNames(user, assistant) {
  const u = String(user ?? '').trim();
  const a = String(assistant ?? '').trim() || 'Ardun';
  if (/[<>`\n]/.test(u + a)) return { error: 'Names cannot contain < > or `' };
  return { user: u, assistant: a };
}

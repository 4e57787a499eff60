// The Security page: the tabs "Overview" (the security self-check, the app-lock PIN, auto-lock
// and the agent mode), "Access & permissions" (allowed folders and standing tool permissions),
// and the PC-care tabs "Ardun Guard" and "Ardun Tune" (`security_guard.js`). Each tab step
// raises a generation counter and runs the previous tab's cleanup; a Guard or Tune tab that
// finishes loading after another tab was picked is cleaned up at once, so its refresh timer
// never outlives its view. Leaving the page cleans up the current tab.
// Calls: SecurityReport, Init, SetPIN, Lock, Grants, RevokeGrant, ChooseFolder (settings through
// patchSettings). Events: none.

import { S, call, guard, patchSettings } from '../../core/state.js';
import { h, icon, mount, toast, select, seg, ago, showDirectionControls } from '../../kit/dom.js';
import { shell, tabs } from '../../kit/pagekit.js';
import { SECURITY_TABS, AUTO_LOCK, validPin, protectionLine, normaliseReport, addRoot } from './security_logic.js';
import { guardTab, tuneTab } from './security_guard.js';
import { message } from '../../kit/words.js';

const card = (title, tag, ...body) =>
  h('section', { class: 'card sec-card' },
    h('div', { class: 'card-head' }, h('b', {}, title), tag ?? null), body);

async function overviewTab(view, redraw) {
  let report;
  try {
    report = normaliseReport(await call('SecurityReport'));
  } catch (err) {
    report = normaliseReport(null, message(err));
  }
  const init = await call('Init').catch(() => S.init);
  if (!view.isConnected) return;
  const hasPin = Boolean(init?.hasPin);
  if (S.init) S.init.hasPin = hasPin;

  const status = h('section', { class: 'card sec-status' },
    h('span', { class: 'sec-orb ' + (report.ok ? 'good' : 'warn') }, icon('shield', 30)),
    h('div', {},
      h('h3', {}, report.ok ? 'All security checks passed' : report.issues.length + ' issue(s) need attention'),
      h('p', { class: 'muted' }, protectionLine(report))));
  const rows = (list, tag) => list.map((text) => h('div', { class: 'sec-row' },
    h('span', { class: 'tag ' + (tag === 'issue' ? 'bad' : 'warn') }, tag), h('span', {}, text)));

  const current = hasPin ? h('input', { type: 'password', inputmode: 'numeric', autocomplete: 'off', placeholder: 'Current PIN', 'aria-label': 'Current PIN' }) : null;
  const next = h('input', { type: 'password', inputmode: 'numeric', autocomplete: 'off', maxlength: 12, placeholder: 'New PIN (4–12 digits)', 'aria-label': 'New PIN (4–12 digits)' });
  const setPin = async (pin, okText, nowHas) => {
    const done = await guard(async () => {
      await call('SetPIN', current?.value ?? '', pin);
      return true;
    }, okText);
    if (!done) return;
    if (S.init) S.init.hasPin = nowHas;
    redraw();
  };
  const pinCard = card('App lock PIN', h('span', { class: 'tag' + (hasPin ? ' on' : '') }, hasPin ? 'on' : 'off'),
    h('p', { class: 'muted small' }, 'Five wrong tries trigger an increasing cooldown.'),
    h('div', { class: 'row sec-pin' }, current, next),
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'btn primary', onclick: () => {
        if (!validPin(next.value)) return toast('PIN must be 4–12 digits', { error: true });
        return setPin(next.value, 'PIN saved', true);
      } }, hasPin ? 'Change PIN' : 'Set PIN'),
      hasPin ? h('button', { type: 'button', class: 'btn', onclick: () => setPin('', 'PIN removed', false) }, 'Remove PIN') : null,
      hasPin ? h('button', { type: 'button', class: 'btn', onclick: () => guard(() => call('Lock')) }, 'Lock now') : null));

  const s = S.settings ?? {};
  const modes = (init?.modes ?? S.init?.modes ?? []).map((m) => [m.id, m.label ?? m.id]);
  const lockCard = card('Auto-lock', null,
    h('div', { class: 'set-row' },
      h('div', { class: 'set-text' }, h('b', {}, 'Lock after inactivity'),
        h('small', { class: 'muted' }, hasPin ? 'Ctrl+L locks instantly' : 'Set a PIN first to enable auto-lock')),
      h('div', { class: 'set-control' }, select(AUTO_LOCK, Number(s.lockAfterMinutes) || 0,
        (v) => patchSettings({ lockAfterMinutes: Number(v) }, false).catch(() => {}), { 'aria-label': 'Lock after inactivity' }))),
    h('h4', {}, 'Agent mode'),
    h('p', { class: 'muted small' }, 'Safe asks before every medium-risk action and blocks shell and delete. Ask only runs read-only tools; Plan never runs tools.'),
    seg(modes, s.mode || 'act', (v) => patchSettings({ mode: v }, false).catch(() => {})));

  mount(view, status,
    report.issues.length ? card('Issues', null, rows(report.issues, 'issue')) : null,
    report.warnings.length ? card('Warnings', null, rows(report.warnings, 'warning')) : null,
    h('div', { class: 'sec-grid' }, pinCard, lockCard));
}

async function accessTab(view, redraw) {
  const grants = await call('Grants').then((g) => (Array.isArray(g) ? g : []), () => []);
  if (!view.isConnected) return;
  const folders = h('div', { class: 'item-list sec-folders' });
  const saveRoots = (list) => patchSettings({ allowedRoots: list }, false).then(() => true, () => false);
  const drawFolders = () => {
    const roots = Array.isArray(S.settings?.allowedRoots) ? S.settings.allowedRoots : [];
    if (!roots.length) return mount(folders, h('div', { class: 'empty muted' }, 'No folders allowed — file tools are disabled.'));
    mount(folders, roots.map((path) => h('div', { class: 'sec-row sec-folder' },
      icon('library', 16), h('span', { class: 'mono grow', dir: 'ltr' }, showDirectionControls(path)),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        await saveRoots(roots.filter((r) => r !== path));
        drawFolders();
      } }, 'Remove'))));
  };
  const add = h('button', { type: 'button', class: 'btn', onclick: async () => {
    let folder;
    try {
      folder = await call('ChooseFolder', 'Allow Ardun to access a folder');
    } catch (err) {
      return toast(message(err), { error: true });
    }
    if (!folder) return;
    const list = addRoot(S.settings?.allowedRoots, folder);
    if (!list) return toast('Already allowed');
    await saveRoots(list);
    drawFolders();
  } }, icon('plus', 14), 'Add folder');
  drawFolders();

  const grantRows = grants.length
    ? grants.map((g) => h('div', { class: 'sec-row sec-grant' },
      h('span', { class: 'chip' }, g.tool ?? ''),
      h('span', { class: 'mono grow' }, g.scope || '(any)'),
      h('span', { class: 'muted small' }, 'Allowed ' + ago(g.added)),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        const ok = await guard(async () => {
          await call('RevokeGrant', g.tool ?? '', g.scope || '');
          return true;
        }, 'Permission revoked');
        if (ok) redraw();
      } }, 'Revoke')))
    : h('div', { class: 'empty muted' }, 'No standing permissions. When you click “Always allow” on an approval, it appears here.');

  mount(view,
    card('Allowed folders', add,
      h('p', { class: 'muted small' }, 'File tools can only read or write inside these folders. Path traversal, symlink escapes, system folders and null bytes are blocked.'),
      folders),
    card('Standing permissions', null, grantRows));
}

// The Security page; returns the cleanup, which runs the current tab's.
export function securityPage(main) {
  const { page, body } = shell(main, 'Security',
    'Locked down by default: encrypted secrets, sandboxed file access, approvals for anything risky, and a full audit trail.');
  page.className += ' security-page';
  let generation = 0;
  let cleanup = null;
  let set = null;
  const redraw = () => set?.redraw();

  const runCleanup = () => {
    const fn = cleanup;
    cleanup = null;
    try {
      fn?.();
    } catch {
      // a tab's failing cleanup must not keep the next tab away
    }
  };

  set = tabs(page, body, SECURITY_TABS, 'overview', (id, view) => {
    const gen = ++generation;
    runCleanup();
    const settle = (fn) => {
      if (typeof fn !== 'function') return;
      if (gen === generation) cleanup = fn;
      else fn();
    };
    switch (id) {
      case 'overview': return overviewTab(view, redraw);
      case 'access': return accessTab(view, redraw);
      case 'guard': return guardTab(view).then(settle);
      case 'tune': return tuneTab(view).then(settle);
      default: return undefined;
    }
  });
  return () => {
    generation++;
    runCleanup();
  };
}

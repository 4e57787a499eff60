// The Settings page's "Updates" tab: the running and latest versions, checking, installing and
// skipping an update, its notes, and the automatic-update and channel settings. The tab keeps its
// own copy of the update record and redraws on the update events; its cleanup unsubscribes, and
// nothing of it runs on a timer.
// Calls: UpdateStatus, CheckForUpdates, InstallUpdate, SkipUpdate, OpenWebsite (settings through
// patchSettings). Events: "update:available", "update:ready", "update:progress".

import { S, call, on, guard, patchSettings, assistantName } from '../../core/state.js';
import { h, icon, mount, toast, confirmBox, switchEl, seg } from '../../kit/dom.js';
import { updateLine, mergeProgress, showsBar, installLabel } from '../security/security_logic.js';
import { row, card } from './settings_kit.js';
import { message } from '../../kit/words.js';

// The automatic-update switch, saved with the "Saved" toast; a refused save shows the stored
// value again (the patch has already shown why).
function autoUpdateSwitch() {
  const el = switchEl(S.settings?.autoUpdate !== false, async (on) => {
    try {
      await patchSettings({ autoUpdate: on }, false);
    } catch {
      el.replaceWith(autoUpdateSwitch());
    }
  }, 'Install updates automatically');
  return el;
}

export function updatesTab(el) {
  let info = { current: S.init?.version ?? '' };
  let installing = false;
  let left = false;
  const head = h('div');
  const notes = h('div');

  const draw = () => {
    if (left) return;
    const line = updateLine(info);
    const status = line.kind === 'checking'
      ? h('span', { class: 'upd-status' }, h('span', { class: 'spin' }), line.text)
      : h('span', { class: 'upd-status' }, h('span', { class: 'tag' + (line.kind === 'error' ? ' bad' : line.kind === 'current' ? ' on' : ' warn') }, line.tag), line.text);
    const check = h('button', { type: 'button', class: 'btn', disabled: Boolean(info.checking), onclick: checkNow }, 'Check now');
    const install = info.available
      ? h('button', { type: 'button', class: 'btn primary', disabled: installing, onclick: installNow }, installLabel(info, installing))
      : null;
    mount(head, h('section', { class: 'card set-card upd-head' },
      h('div', { class: 'row' }, icon('up', 22), h('h3', { class: 'grow' }, assistantName() + ' ' + (info.current ?? ''))),
      h('div', {}, status),
      showsBar(info, installing)
        ? h('div', { class: 'bar-track', role: 'progressbar', 'aria-valuenow': String(Number(info.progress) || 0) },
          h('div', { class: 'bar-fill', style: { width: Math.min(100, Math.max(0, Number(info.progress) || 0)) + '%' } }))
        : null,
      h('div', { class: 'row' }, check, install)));
    mount(notes, info.available && info.notes
      ? h('section', { class: 'card set-card upd-notes' },
        h('h3', { class: 'set-title' }, 'What’s new in ' + info.latest),
        h('pre', { class: 'selectable upd-notes-text' }, info.notes),
        h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn', onclick: async () => {
          const v = info.latest;
          const ok = await guard(async () => {
            await call('SkipUpdate', v);
            return true;
          }, 'This version will be skipped');
          if (!ok) return;
          info = { ...info, skipped: true };
          draw();
        } }, 'Skip this version')))
      : null);
  };

  async function checkNow() {
    info = { ...info, checking: true };
    draw();
    try {
      info = await call('CheckForUpdates');
    } catch (err) {
      info = { ...info, checking: false, error: message(err) };
    }
    draw();
  }

  async function installNow() {
    if (installing) return;
    const ok = await confirmBox('Install version ' + info.latest + '?',
      'Ardun will close, update itself and open again. It takes about a minute. Your data is kept.', 'Update now');
    if (!ok || installing) return;
    installing = true;
    draw();
    const answer = await guard(() => call('InstallUpdate'));
    if (left) return;
    if (answer && typeof answer === 'object' && answer.current) info = answer;
    installing = false;
    draw();
  }

  const s = S.settings ?? {};
  const settingsCard = card('Settings',
    row('Install updates automatically', 'Checks in the background and downloads a newer version; it installs only when you press Restart & update',
      autoUpdateSwitch()),
    row('Update channel', 'Beta gets new features first, but may have rough edges',
      seg([['stable', 'Stable'], ['beta', 'Beta']], s.updateChannel || 'stable', (v) => patchSettings({ updateChannel: v }, false).catch(() => {}))),
    h('p', { class: 'muted small' }, 'Every update is signed. Ardun checks the signature and the file fingerprint (SHA-256) before installing, so a tampered download is rejected.'),
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'btn', onclick: () => call('OpenWebsite', '/changelog.html').catch((e) => toast(message(e), { error: true })) }, 'Full changelog')));

  const offs = [
    on('update:available', (p) => {
      if (p && typeof p === 'object') info = p;
      draw();
    }),
    on('update:ready', (p) => {
      if (p && typeof p === 'object') info = p;
      draw();
    }),
    on('update:progress', (p) => {
      info = mergeProgress(info, p);
      draw();
    }),
  ];

  el.append(head, notes, settingsCard);
  draw();
  call('UpdateStatus').then((u) => {
    if (u && typeof u === 'object') info = u;
    draw();
  }, () => {});
  return () => {
    left = true;
    for (const off of offs) off?.();
  };
}

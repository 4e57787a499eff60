// The Backups tab of the Settings page (backup folder, automatic backup, backing up now,
// restoring, and the saved program versions) and the duplicate-files card of the Security
// page's Tune tab. Each is a view function (element) → cleanup, gathered in `backupViews` for
// the pages that mount them; the Backups tab is also `backupTab`, the settings tab builder.
// Neither listens to events or polls: each shows what its last calls returned and redraws after
// its own actions.
// Calls: BackupInfo, ChooseFolder, BackupSetLocation, BackupCreate, BackupRestore, Versions,
// VersionSave, VersionRestore, VersionDelete, DedupeScan, DedupeRemove, OpenTrash, and the
// settings patch (autoBackup, backupKeep, versionBackups, versionCloud).
// Events: none.

import { S, call, guard, patchSettings } from '../../core/state.js';
import { h, icon, mount, toast, confirmBox, promptBox, select } from '../../kit/dom.js';
import { row, settingSwitch } from '../settings/settings_kit.js';
import {
  keepShown, keepValue, restoreAsksPassword, restoreStaged, backupLine, versionTitle, versionLine,
  versionSavedText, MIN_SIZES, DEFAULT_MIN_SIZE, groupFiles, initialPicks, pickedBytes, scanChip, footText,
  noGroupsText, scanFigures, failedScan, moveQuestion, movedText,
} from './backup_logic.js';
import { bytes, when } from '../../kit/format.js';
import { message } from '../../kit/words.js';

const st = () => S.settings ?? {};

// Restores a backup file: a password first when it is sealed or still to be chosen, then the
// confirmation, then staging. Nothing is shown for a cancelled dialog.
export async function restoreFlow(path, sealed) {
  let password = '';
  if (restoreAsksPassword(path, sealed)) {
    const answer = await promptBox('Restore backup', 'Backup password (empty if none)', '', { password: true });
    if (answer === null || answer === undefined) return;
    password = answer;
  }
  if (!(await confirmBox('Restore this backup?',
    'Your current data will be replaced the next time Ardun starts. A safety copy of the current data is kept.',
    'Restore', true))) return;
  const manifest = await guard(() => call('BackupRestore', path ?? '', password));
  if (restoreStaged(manifest)) {
    toast('Restore staged — restart Ardun to apply it.', { title: 'Restore ready', ms: 12000 });
  }
}

function card(title, ...children) {
  return h('section', { class: 'card set-card backup-card' }, title ? h('h3', { class: 'set-title' }, title) : null, children);
}

// The card "Saved Ardun versions"; `redraw` draws the view that holds it again.
function versionsCard(isLive, redraw) {
  const list = h('div', { class: 'item-list backup-versions' }, h('div', { class: 'empty' }, h('span', { class: 'spin' })));
  call('Versions').catch(() => []).then((versions) => {
    if (!isLive()) return;
    if (!versions?.length) return mount(list, h('div', { class: 'empty muted' }, 'No saved builds yet'));
    mount(list, versions.map((v) => h('div', { class: 'item backup-item', dataset: { name: v.name } },
      icon('file', 18),
      h('div', { class: 'item-main' }, h('b', {}, versionTitle(v)), h('div', { class: 'muted small' }, versionLine(v))),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        if (!(await confirmBox('Run this saved version?', 'Ardun closes now and this build starts once the current one exits.', 'Roll back', true))) return;
        await guard(() => call('VersionRestore', v.name));
      } }, 'Roll back'),
      h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Delete', title: 'Delete', onclick: async () => {
        if ((await guard(() => call('VersionDelete', v.name), 'Deleted')) !== undefined) redraw();
      } }, icon('trash', 14)))));
  });
  return card('Saved Ardun versions',
    h('p', { class: 'muted small' }, 'Emergency copies of the Ardun program itself. The previous build is kept automatically before every update; the newest five are stored on this PC.'),
    row('Keep a copy before each update', 'Roll back any time if an update misbehaves',
      settingSwitch('versionBackups', (x) => x.versionBackups !== false, 'Keep a copy before each update')),
    row('Also upload saved builds to Google Drive', 'Needs the same cloud sign-in as Cloud Backup',
      settingSwitch('versionCloud', (x) => x.versionCloud === true, 'Also upload saved builds to Google Drive')),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn', onclick: async () => {
      const saved = await guard(() => call('VersionSave', st().versionCloud === true));
      const text = versionSavedText(saved);
      if (text) toast(text, { title: 'Version kept' });
      redraw();
    } }, 'Save current version now')),
    list);
}

// The saved-versions card alone, for a page that shows it apart from the Backups tab.
export function versions(el) {
  let left = false;
  const draw = () => {
    if (!left) mount(el, versionsCard(() => !left && el.isConnected, draw));
  };
  draw();
  return () => {
    left = true;
  };
}

// The Backups tab.
export function backupTab(el) {
  let left = false;
  let drawing = 0;
  const live = (mine) => () => !left && mine === drawing && el.isConnected;

  async function draw() {
    const mine = ++drawing;
    let info;
    try {
      info = await call('BackupInfo');
    } catch (err) {
      toast(message(err), { error: true });
      info = null;
    }
    if (!live(mine)()) return;
    const files = Array.isArray(info?.files) ? info.files : [];
    const s = st();

    const keep = h('input', {
      type: 'number', min: 1, max: 100, value: String(keepShown(s.backupKeep)), 'aria-label': 'Keep the newest',
      onchange: async () => {
        const n = keepValue(keep.value);
        keep.value = String(n);
        try {
          await patchSettings({ backupKeep: n }, false);
        } catch {
          keep.value = String(keepShown(st().backupKeep));
        }
      },
    });
    // Without an answer nothing is known about the folder, so nothing is claimed about it.
    let location = h('span', { class: 'muted' }, 'Not set');
    if (!info) location = h('span', { class: 'muted' }, 'Unavailable');
    else if (info.location) location = h('code', { class: 'backup-path' }, info.location);

    const password = h('input', {
      type: 'password', autocomplete: 'new-password', placeholder: 'Password (encrypts with AES-256-GCM)', 'aria-label': 'Backup password',
    });
    const note = h('input', { type: 'text', maxlength: 120, placeholder: 'Note (optional)', 'aria-label': 'Backup note' });

    mount(el,
      card('Backup location',
        h('div', { class: 'row backup-location' }, icon('folder', 18), location, h('span', { class: 'grow' }),
          h('button', { type: 'button', class: 'btn', onclick: async () => {
            const folder = await guard(() => call('ChooseFolder', 'Choose backup folder'));
            if (!folder) return;
            if ((await guard(() => call('BackupSetLocation', folder), 'Backup folder updated')) !== undefined) draw();
          } }, 'Change')),
        row('Automatic daily backup', '', settingSwitch('autoBackup', (x) => x.autoBackup === true, 'Automatic daily backup')),
        row('Keep the newest', '', keep),
        h('p', { class: 'muted small' }, 'Last backup: ' + (info?.last ? when(info.last) : info ? 'never' : '—'))),
      card('Create a backup',
        h('div', { class: 'backup-fields' }, password, note),
        h('div', { class: 'row' },
          h('button', { type: 'button', class: 'btn primary', onclick: async () => {
            const made = await guard(() => call('BackupCreate', password.value, note.value));
            if (made?.name) {
              toast('Backup saved: ' + made.name);
              draw();
            }
          } }, 'Back up now'),
          h('button', { type: 'button', class: 'btn', onclick: () => restoreFlow('', false) }, 'Restore from file…'))),
      card('Backups in this folder',
        files.length
          ? h('div', { class: 'item-list backup-files' }, files.map((f) => h('div', { class: 'item backup-item', dataset: { path: f.path } },
            icon('file', 18),
            h('div', { class: 'item-main' }, h('b', {}, f.name ?? ''), h('div', { class: 'muted small' }, backupLine(f))),
            h('button', { type: 'button', class: 'btn small', onclick: () => restoreFlow(f.path, f.encrypted === true) }, 'Restore'))))
          : h('div', { class: 'empty muted' }, info ? 'No backups in this folder yet' : 'The backup folder could not be read.')),
      versionsCard(live(mine), draw));
  }

  draw();
  return () => {
    left = true;
  };
}

// The duplicate-files card. Its scan, picks and chosen size live as long as the element shows it.
export function duplicates(el) {
  let left = false;
  let scan = null;
  let busy = false;
  let minSize = DEFAULT_MIN_SIZE;
  let picks = new Set();

  function draw() {
    if (left) return;
    const chip = scanChip(scan);
    const size = select(MIN_SIZES, minSize, (v) => {
      minSize = Number(v);
      scan = null;
      picks = new Set();
      draw();
    }, { 'aria-label': 'Smallest file compared', disabled: busy });
    const find = h('button', { type: 'button', class: 'btn primary', disabled: busy, onclick: () => runScan() },
      busy ? 'Comparing…' : 'Find duplicates');
    mount(el, h('section', { class: 'card dedupe-card' },
      h('div', { class: 'card-head' }, h('h3', { class: 'set-title' }, icon('copy', 18), ' Duplicate files'),
        chip ? h('span', { class: 'chip static' }, chip) : null),
      h('p', { class: 'muted small' }, 'Same file, several copies. Ardun only looks inside the folders you allowed, and the copies you tick are moved to the Ardun Trash — the oldest copy in each group stays unchecked.'),
      h('div', { class: 'row dedupe-controls' }, size, find),
      body()));
  }

  function body() {
    if (busy) return h('p', { class: 'muted' }, 'Comparing files by size and then by content. A large folder can take a minute.');
    if (!scan) return h('p', { class: 'muted' }, 'Ardun compares the files in your allowed folders by size first, then by content. Nothing outside those folders is opened.');
    if (scan.error) return h('p', { class: 'bad' }, scan.error);
    const groups = scan.groups ?? [];
    if (!groups.length) return h('p', { class: 'muted' }, noGroupsText(scan, minSize));
    const foot = footText(scan, picks);
    return h('div', { class: 'dedupe-body' },
      h('p', { class: 'muted small' }, 'Folders checked: ' + (scan.roots ?? []).join(' · ')),
      h('p', { class: 'muted small' }, scanFigures(scan)),
      groups.map((g) => h('div', { class: 'dedupe-group' },
        h('div', { class: 'row' }, h('b', {}, bytes(g.size) + ' each'),
          h('span', { class: 'chip static' }, `${(g.files ?? []).length} copies · ${bytes(g.waste)} spare`)),
        groupFiles(g).map((f, i) => h('label', { class: 'dedupe-file' },
          h('input', { type: 'checkbox', checked: picks.has(f.path), onchange: (e) => {
            if (e.target.checked) picks.add(f.path);
            else picks.delete(f.path);
            draw();
          } }),
          h('code', { class: 'dedupe-path' }, f.path),
          h('span', { class: 'muted small' }, when((Number(f.modTime) || 0) * 1000) + (i === 0 ? ' · oldest copy, kept' : '')))))),
      h('div', { class: 'row dedupe-foot' },
        h('span', { class: 'muted small grow' }, foot),
        h('button', { type: 'button', class: 'btn', onclick: () => guard(() => call('OpenTrash')) }, 'Show the Trash'),
        h('button', { type: 'button', class: 'btn danger', disabled: busy || picks.size === 0, onclick: () => move() }, 'Move copies to Trash')));
  }

  async function scanOnce() {
    try {
      return await call('DedupeScan', minSize);
    } catch (err) {
      return failedScan(err);
    }
  }

  async function runScan() {
    if (busy) return;
    busy = true;
    draw();
    const result = await scanOnce();
    if (left) return;
    scan = result;
    busy = false;
    picks = initialPicks(scan);
    draw();
  }

  async function move() {
    if (!picks.size || busy) return;
    if (!(await confirmBox('Move these copies to the Ardun Trash?', moveQuestion(scan, picks), 'Move to Trash', true))) return;
    if (left || busy) return;
    const paths = [...picks];
    busy = true;
    draw();
    let r;
    try {
      r = await call('DedupeRemove', paths);
    } catch (err) {
      toast(message(err), { error: true });
    }
    if (r) {
      picks = new Set();
      if (r.error) toast(r.error, { error: true, title: 'Duplicate files' });
      else toast(movedText(r), { title: 'Duplicate files' });
      for (const n of r.notes ?? []) toast(String(n), { title: 'Some files stayed' });
      const again = await scanOnce();
      if (left) return;
      scan = again.error && scan ? { ...scan, groups: [], groupsFound: 0, error: again.error } : again;
      picks = initialPicks(scan);
    }
    busy = false;
    draw();
  }

  draw();
  return () => {
    left = true;
  };
}

export const backupViews = { backup: backupTab, versions, duplicates };

// The decisions of the Backups tab and the duplicate-files card that need no document: the
// keep count, when a restore asks for a password, the lines of backups and saved versions, and
// the duplicate finder's picks, chip, foot and summary texts. Pure: no DOM, no bridge calls, no
// events.

import { bytes, when } from '../../kit/format.js';
import { message } from '../../kit/words.js';

// "Keep the newest" as shown: the setting, 10 when it is 0 or missing.
export function keepShown(setting) {
  const n = Number(setting);
  return Number.isFinite(n) && n > 0 ? Math.min(100, Math.round(n)) : 10;
}

// "Keep the newest" as saved: the entry clamped to 1..100; 0 or no number counts as 10.
export function keepValue(entry) {
  const text = String(entry ?? '').trim();
  const n = text === '' ? NaN : Number(text);
  if (!Number.isFinite(n) || n === 0) return 10;
  return Math.min(100, Math.max(1, Math.round(n)));
}

// Whether the restore flow asks for a password: for a sealed file, and for a file still to be
// chosen in the dialog (it may be sealed).
export const restoreAsksPassword = (path, sealed) => !path || Boolean(sealed);

// A restore answer that staged a backup carries a non-zero manifest time; a cancelled dialog
// answers an empty manifest.
export const restoreStaged = (manifest) => Number(manifest?.created) > 0;

// The line under a backup's name.
export function backupLine(info) {
  return `${bytes(info?.size)} · ${when(info?.created)} · ${info?.encrypted ? 'encrypted' : 'not encrypted'}`;
}

// An RFC 3339 time as Unix ms; 0 when it cannot be read.
export function rfcMs(text) {
  const t = Date.parse(String(text ?? ''));
  return Number.isFinite(t) ? t : 0;
}

export const versionTitle = (v) => 'Ardun ' + (v?.version || '?');
export const versionLine = (v) => `${bytes(v?.size)} · ${when(rfcMs(v?.created))}`;

// The toast after "Save current version now", or null when the answer names no copy.
export function versionSavedText(v) {
  if (!v?.name) return null;
  return 'Saved ' + v.name + (v.cloud === true ? ' (also uploaded)' : '');
}

// ---- the duplicate finder

export const MIN_SIZES = Object.freeze([
  [1024, '1 KB or bigger'], [4096, '4 KB or bigger'], [102400, '100 KB or bigger'],
  [1048576, '1 MB or bigger'], [10485760, '10 MB or bigger'],
]);
export const DEFAULT_MIN_SIZE = 4096;

// A group's files oldest first (by modification time; the order received breaks ties), so
// the copy that stays is always the oldest one even if an answer came unsorted.
export function groupFiles(group) {
  return (group?.files ?? [])
    .map((f, i) => [f, i])
    .sort(([a, i], [b, j]) => (Number(a?.modTime) || 0) - (Number(b?.modTime) || 0) || i - j)
    .map(([f]) => f);
}

// The picks after a scan: every file of every group except its oldest.
export function initialPicks(scan) {
  const picks = new Set();
  for (const g of scan?.groups ?? []) for (const f of groupFiles(g).slice(1)) picks.add(f.path);
  return picks;
}

// The total size of the picked files, each path counted once.
export function pickedBytes(scan, picks) {
  let total = 0;
  const seen = new Set();
  for (const g of scan?.groups ?? []) {
    for (const f of g?.files ?? []) {
      if (!picks.has(f.path) || seen.has(f.path)) continue;
      seen.add(f.path);
      total += Number(f.size ?? g.size) || 0;
    }
  }
  return total;
}

// The header chip after a scan without error, else null.
export function scanChip(scan) {
  if (!scan || scan.error) return null;
  const found = Number(scan.groupsFound) || 0;
  if (found === 0) return 'no copies found';
  return `${found} group(s) · ${bytes(scan.wasted)} spare`;
}

// The foot line under the groups.
export function footText(scan, picks) {
  if (!scan || scan.error) return '';
  const n = picks.size;
  if (n === 0) return 'Nothing is ticked. The oldest copy in each group stays unchecked.';
  return `${n} ${n > 1 ? 'copies' : 'copy'} picked · ${bytes(pickedBytes(scan, picks))} would move to the Trash`;
}

// The sentence of a scan that found nothing.
export function noGroupsText(scan, chosen) {
  const roots = (scan?.roots ?? []).length;
  const size = Number(scan?.minSize) || chosen;
  return `No duplicate was found across ${roots} folder(s). Only files ${bytes(size)} and bigger were compared.`;
}

// The figures line of a scan with groups.
export function scanFigures(scan) {
  let line = `${scan?.scanned ?? 0} file(s) scanned · ${scan?.candidates ?? 0} shared a size · ${scan?.hashed ?? 0} read in full`;
  if (Number(scan?.skipped)) line += ` · ${scan.skipped} unreadable`;
  if (scan?.truncated === true) line += ' · the scan stopped at its safety limit';
  return line;
}

// A failed scan call as a scan: no groups, no roots, the failure's text.
export const failedScan = (err) => ({ groups: [], roots: [], groupsFound: 0, error: message(err) });

// The confirmation text before moving the picks.
export function moveQuestion(scan, picks) {
  return `${picks.size} file(s), ${bytes(pickedBytes(scan, picks))}. They go to the Ardun Trash — nothing is erased for good, and the oldest copy in each group stays where it is.`;
}

// The toast after a move.
export const movedText = (r) => `Moved ${Number(r?.moved) || 0} file(s) · ${bytes(r?.freed)} handed to the Ardun Trash`;

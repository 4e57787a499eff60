// The Security page's and Updates tab's decisions that need no document: the tabs, the PIN rule,
// the auto-lock choices, how the vault's key protection is described, the Guard head's lines, the
// Tune tab's texts, and the update status line. Pure: no DOM, no bridge calls, no events.

import { bytes, ago, when } from '../../kit/format.js';

export const SECURITY_TABS = Object.freeze([
  ['overview', 'Overview'],
  ['access', 'Access & permissions'],
  ['guard', 'Ardun Guard'],
  ['tune', 'Ardun Tune'],
]);

export const AUTO_LOCK = Object.freeze([
  [0, 'Never'], [1, '1 minute'], [5, '5 minutes'], [15, '15 minutes'], [30, '30 minutes'], [60, '1 hour'],
]);

// A new PIN is 4 to 12 digits.
export const validPin = (pin) => /^[0-9]{4,12}$/.test(String(pin ?? ''));

// The summary under the status heading, naming the protection the vault reports: "os" (sealed
// by the system keyring) or "file" (an owner-only key file).
export function protectionLine(report) {
  const warnings = Array.isArray(report?.warnings) ? report.warnings.length : 0;
  const how = report?.keyProtection === 'os'
    ? 'Secrets are encrypted with AES-256-GCM; the key is sealed in the system keyring (Secret Service).'
    : report?.keyProtection === 'file'
      ? 'Secrets are encrypted with AES-256-GCM; the key is kept in an owner-only file.'
      : 'Secrets are encrypted with AES-256-GCM.';
  return warnings + ' warning(s). ' + how;
}

// The report as the page uses it; a failed fetch becomes one issue with the error's text.
export function normaliseReport(report, error) {
  if (error !== undefined) return { ok: false, issues: [String(error)], warnings: [] };
  return {
    ok: Boolean(report?.ok),
    issues: Array.isArray(report?.issues) ? report.issues : [],
    warnings: Array.isArray(report?.warnings) ? report.warnings : [],
    keyProtection: report?.keyProtection ?? '',
  };
}

// The saved list plus a folder, or null when the folder is already in it.
export function addRoot(list, folder) {
  const roots = Array.isArray(list) ? list : [];
  return roots.includes(folder) ? null : [...roots, folder];
}

// ---- Guard.

// A date text ("2026-12-01T…" or Unix ms) as Unix ms, 0 when unknown.
export function timeOf(v) {
  if (typeof v === 'number') return v > 0 ? v : 0;
  const t = Date.parse(String(v ?? ''));
  return Number.isFinite(t) && t > 0 ? t : 0;
}

// The head card's pieces from an AVStatus answer.
export function guardHead(st, now = Date.now()) {
  const d = st?.defender ?? {};
  const supported = Boolean(st?.supported);
  const realTime = Boolean(d.realTimeProtectionEnabled);
  const sig = timeOf(d.signatureUpdated);
  const quick = timeOf(d.lastQuickScan);
  const names = Array.isArray(st?.names) ? st.names.filter((n) => n) : [];
  return {
    tone: supported ? (realTime ? 'good' : 'warn') : 'accent',
    realTime,
    signatures: sig ? 'Signatures from ' + when(sig) + ' (' + ago(sig, now) + ')' : 'Signature date unknown',
    quickScan: quick ? 'Last quick scan ' + ago(quick, now) : 'No quick scan on record',
    running: st?.scanning ? (st.scanScope === 'custom' ? 'Custom scan running' : 'Quick scan running') : '',
    others: names.length
      ? 'Third-party antivirus detected: ' + names.join(', ')
      : '',
    note: supported
      ? 'Ardun Guard only reads ClamAV and starts the scans you press. It never flips security settings on its own — that needs administrator rights.'
      : (st?.note || 'ClamAV scans are not available on this PC; isolating files still works.'),
  };
}

// ---- Tune.

export const fileCount = (n) => (Number(n) || 0) + ' file(s)';

// The line under a cleanable folder: its error, its note, or its size and file count.
export function itemLine(it) {
  if (it?.error) return it.error;
  if (it?.note) return it.note;
  return bytes(it?.bytes) + ' · ' + fileCount(it?.files) + (it?.capped ? ' · counted up to 50,000 entries' : '');
}

// What "Clean selected" deletes, in the same words the cleaning follows: the
// counted files only, never everything inside the folders.
export function cleanConfirmText(items) {
  const parts = items.map((it) => it.label + ' (' + bytes(it.bytes) + ', ' + fileCount(it.files) + ')');
  const aged = items.filter((it) => Number(it.minAgeHours) > 0).map((it) => it.label);
  return 'Only the files counted here are deleted for good: ' + parts.join(', ') +
    '. They are your own files that no program has open' +
    (aged.length ? ' (in ' + aged.join(', ') + ', only those unchanged for a day)' : '') +
    '; the folders they leave empty go too. Files in use, sockets, links, other users’ files and folders a running program is using stay where they are.';
}

export function cleanedText(r) {
  let t = 'Freed ' + bytes(r?.freed) + ' · ' + (Number(r?.deleted) || 0) + ' item(s) removed';
  if (Number(r?.kept) > 0) t += ', ' + r.kept + ' left in use';
  return t;
}

export const usedPercent = (ram) => Math.min(100, Math.max(0, Math.round(Number(ram?.usedPercent) || 0)));

export function releaseLine(r) {
  return 'Before: ' + bytes(r.beforeUsed) + ' used · ' + bytes(r.beforeAvailable) + ' free. After: ' +
    bytes(r.afterUsed) + ' used · ' + bytes(r.afterAvailable) + ' free.';
}

// ---- Updates.

// The status line of the Updates tab: {kind, tag, text}; kind is one of checking, ready,
// available, error, current.
export function updateLine(u, now = Date.now()) {
  if (u?.checking) return { kind: 'checking', tag: '', text: ' Checking…' };
  if (u?.ready) return { kind: 'ready', tag: 'Ready', text: ' Version ' + u.latest + ' is downloaded and verified.' };
  if (u?.available) {
    const date = timeOf(u.published);
    return {
      kind: 'available', tag: 'Update available',
      text: ' Version ' + u.latest + (date ? ' · ' + when(date) : '') + (u.skipped ? ' (skipped)' : ''),
    };
  }
  if (u?.error) return { kind: 'error', tag: 'Could not check', text: ' ' + u.error };
  const checked = timeOf(u?.checked);
  return { kind: 'current', tag: 'Up to date', text: checked ? ' · checked ' + ago(checked, now) : '' };
}

// An "update:progress" payload merged into the copy: a bare number is the percentage, an object
// brings its fields.
export function mergeProgress(u, payload) {
  if (typeof payload === 'number') return { ...u, progress: payload };
  if (payload && typeof payload === 'object') return { ...u, ...payload };
  return u;
}

export const showsBar = (u, installing) => installing || (Number(u?.progress) > 0 && Number(u?.progress) < 100);

export function installLabel(u, installing) {
  if (installing) return 'Working…';
  return u?.ready ? 'Restart & update' : 'Download & install';
}

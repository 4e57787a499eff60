// The pure decisions behind the Create page, the Library's Documents view, the Backups tab and
// the duplicate-files card: provider choice, prompts that are sent, calls and payloads, tags,
// the keep count, when a restore asks for a password, and the duplicate finder's picks.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  START_CAPS, capsFrom, providerChoice, ready, chipText, promptToSend, createCall, newComposer, wantsThumb,
  previewMode, previewText, tileMeta, tileTitle, firstKind, EXAMPLES,
} from '../../frontend/src/js/pages/create/create_logic.js';
import { docListCall, parseTags, saveCall, historyLines, docMeta } from '../../frontend/src/js/pages/library/library_docs_logic.js';
import {
  keepShown, keepValue, restoreAsksPassword, restoreStaged, versionSavedText, versionTitle, groupFiles, initialPicks,
  pickedBytes, scanChip, footText, noGroupsText, scanFigures, failedScan, movedText,
} from '../../frontend/src/js/pages/backup/backup_logic.js';

test('the provider choice is offered only with two or more picture providers', () => {
  assert.equal(providerChoice(capsFrom({ image: [] })), null);
  assert.equal(providerChoice(capsFrom({ image: ['openai'] })), null);
  assert.deepEqual(providerChoice(capsFrom({ image: ['openai', 'google'] })), [['', 'Auto'], ['openai', 'OpenAI'], ['google', 'Google Gemini']]);
  assert.deepEqual(providerChoice({ image: ['openrouter', 'acme'] }), [['', 'Auto'], ['openrouter', 'OpenRouter'], ['acme', 'acme']]);
});

test('the studio claims nothing before it answers, and a partial answer claims no more', () => {
  assert.deepEqual(capsFrom(null), { ...START_CAPS, documents: [...START_CAPS.documents] });
  for (const kind of ['image', 'video', 'document']) assert.equal(ready(kind, START_CAPS), false, kind);
  const caps = capsFrom({ image: ['openai'], video: 'yes', writer: 1 });
  assert.equal(ready('image', caps), true);
  assert.equal(ready('video', caps), false);
  assert.equal(ready('document', caps), false);
  assert.equal(ready('document', capsFrom({ writer: true })), true);
});

test('a prompt shorter than three characters after trimming is never sent', () => {
  const cases = [['', null], ['  ab  ', null], ['ab', null], ['abc', 'abc'], ['  a b ', 'a b'], ['😀😀', null], ['😀😀😀', '😀😀😀']];
  for (const [text, want] of cases) assert.equal(promptToSend(text), want, JSON.stringify(text));
});

test('each composer calls its method with the composer state', () => {
  const st = { ...newComposer(), provider: 'google', size: 'portrait', aspect: '9:16', format: 'pdf', title: '  My plan  ' };
  assert.deepEqual(createCall('image', st, 'a cat'), ['CreateImage', 'a cat', 'google', 'portrait']);
  assert.deepEqual(createCall('image', newComposer(), 'a cat'), ['CreateImage', 'a cat', '', 'square']);
  assert.deepEqual(createCall('video', st, 'waves'), ['CreateVideo', 'waves', '9:16']);
  assert.deepEqual(createCall('video', newComposer(), 'waves'), ['CreateVideo', 'waves', '16:9']);
  assert.deepEqual(createCall('document', st, 'a plan'), ['CreateDocument', 'a plan', 'pdf', 'My plan']);
  assert.deepEqual(createCall('document', newComposer(), 'a plan'), ['CreateDocument', 'a plan', 'docx', '']);
});

test('example chips cut long texts to 46 characters and an ellipsis', () => {
  const t48 = 'x'.repeat(48);
  assert.equal(chipText(t48), t48);
  assert.equal(chipText(t48 + 'y'), 'x'.repeat(46) + '…');
  for (const list of Object.values(EXAMPLES)) assert.equal(list.length, 3);
});

test('tiles: thumbnails only for pictures under 15 MB; preview modes; titles and meta', () => {
  assert.equal(wantsThumb({ kind: 'image', size: 20e6 }), false);
  assert.equal(wantsThumb({ kind: 'image', size: 14999999 }), true);
  assert.equal(wantsThumb({ kind: 'video', size: 10 }), false);
  const modes = [
    [{ kind: 'image' }, 'image'], [{ kind: 'video' }, 'video'],
    [{ kind: 'document', mime: 'application/pdf' }, 'open'],
    [{ kind: 'document', mime: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' }, 'open'],
    [{ kind: 'document', mime: 'text/markdown' }, 'text'], [{ kind: 'document', mime: 'text/html' }, 'text'],
  ];
  for (const [c, want] of modes) assert.equal(previewMode(c), want, JSON.stringify(c));
  assert.equal(tileTitle({ title: '' }), '(untitled)');
  const now = Date.parse('2026-03-01T12:10:00Z');
  assert.equal(tileMeta({ kind: 'image', size: 2048, created: '2026-03-01T13:00:00.123+01:00' }, now), 'image · 2.0 KB · 10 min ago');
  assert.equal(firstKind('video'), 'video');
  assert.equal(firstKind('nope'), 'image');
  assert.equal(firstKind(undefined), 'image');
});

test('an HTML preview loses its tags and the spaces before line ends; Markdown stays as it is', () => {
  const html = '<h1>Plan</h1>\n<p>Week <b>one</b></p>  \n<script>x()</script>';
  assert.equal(previewText({ mime: 'text/html' }, html), ' Plan\n Week  one\n x() ');
  assert.equal(previewText({ mime: 'text/markdown' }, '# Plan  \n<b>x</b>'), '# Plan  \n<b>x</b>');
});

test('the document list searches with trimmed text and otherwise lists everything', () => {
  assert.deepEqual(docListCall('  heating '), ['LibSearch', 'heating']);
  assert.deepEqual(docListCall('   '), ['LibList', '']);
  assert.deepEqual(docListCall(undefined), ['LibList', '']);
});

test('tags are split at commas, trimmed, and empty items dropped', () => {
  assert.deepEqual(parseTags(' Work, ,ideas ,, Home  ,'), ['Work', 'ideas', 'Home']);
  assert.deepEqual(parseTags(''), []);
  assert.deepEqual(parseTags(' , ,'), []);
  assert.deepEqual(saveCall(null, 'T', 'body', 'a, b'), ['LibSave', '', 'T', 'body', ['a', 'b']]);
  assert.deepEqual(saveCall({ id: 'd1' }, ' T ', 'body', ''), ['LibSave', 'd1', ' T ', 'body', []]);
});

test('document rows and the access history read as specified', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  assert.equal(docMeta({ size: 10, source: '', updated: now - 120000 }, now), '10 B · manual · updated 2 min ago');
  const lines = historyLines([{ ts: 1000, action: 'create', actor: 'user' }, { ts: 5000, action: 'read', actor: 'ardun' }]);
  assert.equal(lines.length, 2);
  assert.match(lines[0], /  read  by ardun$/);
  assert.match(lines[1], /  create  by user$/);
});

test('"Keep the newest" saves the entry clamped to 1..100, 0 or no number as 10', () => {
  const cases = [['500', 100], ['-5', 1], ['0', 10], ['', 10], ['abc', 10], ['7', 7], ['1', 1], ['100', 100], ['2.6', 3]];
  for (const [entry, want] of cases) assert.equal(keepValue(entry), want, entry);
  assert.equal(keepShown(0), 10);
  assert.equal(keepShown(undefined), 10);
  assert.equal(keepShown(7), 7);
});

test('a restore asks for a password only for a sealed file or one still to be chosen', () => {
  assert.equal(restoreAsksPassword('/b/ardun-backup-1.zip', false), false);
  assert.equal(restoreAsksPassword('/b/ardun-backup-1.ardunbak', true), true);
  assert.equal(restoreAsksPassword('', false), true);
  assert.equal(restoreStaged({ created: 0 }), false);
  assert.equal(restoreStaged(null), false);
  assert.equal(restoreStaged({ created: 1767225600000 }), true);
});

test('saved versions: title and the saved toast', () => {
  assert.equal(versionTitle({ version: '1.2.0' }), 'Ardun 1.2.0');
  assert.equal(versionTitle({}), 'Ardun ?');
  assert.equal(versionSavedText({ name: 'ArdunAI-1.2.0-x.exe', cloud: true }), 'Saved ArdunAI-1.2.0-x.exe (also uploaded)');
  assert.equal(versionSavedText({ name: 'v.exe', cloud: false }), 'Saved v.exe');
  assert.equal(versionSavedText({ name: '' }), null);
  assert.equal(versionSavedText(undefined), null);
});

// Two groups; the second arrives out of order, so its oldest copy is the last one listed.
const SCAN = {
  roots: ['/home/me/Documents', '/home/me/Downloads'], minSize: 4096, scanned: 40, candidates: 6, hashed: 5,
  groupsFound: 2, wasted: 3 * 5000 + 8192, skipped: 0, truncated: false,
  groups: [
    { size: 5000, waste: 15000, files: [
      { path: '/a/one', modTime: 100, size: 5000 }, { path: '/a/two', modTime: 200, size: 5000 },
      { path: '/a/three', modTime: 300, size: 5000 }, { path: '/a/four', modTime: 300, size: 5000 }] },
    { size: 8192, waste: 8192, files: [{ path: '/b/new', modTime: 900, size: 8192 }, { path: '/b/old', modTime: 50, size: 8192 }] },
  ],
};

test('the picks after a scan are every copy but the oldest of each group', () => {
  const picks = initialPicks(SCAN);
  assert.deepEqual([...picks].sort(), ['/a/four', '/a/three', '/a/two', '/b/new']);
  assert.equal(picks.has('/a/one'), false);
  assert.equal(picks.has('/b/old'), false);
  assert.deepEqual(groupFiles(SCAN.groups[0]).map((f) => f.path), ['/a/one', '/a/two', '/a/three', '/a/four']);
  assert.equal(pickedBytes(SCAN, picks), 3 * 5000 + 8192);
  assert.equal(initialPicks(null).size, 0);
});

test('the chip, foot and summary lines of the duplicate card', () => {
  const picks = initialPicks(SCAN);
  assert.equal(scanChip(SCAN), '2 group(s) · 22.6 KB spare');
  assert.equal(scanChip({ ...SCAN, groupsFound: 0 }), 'no copies found');
  assert.equal(scanChip({ ...SCAN, error: 'x' }), null);
  assert.equal(scanChip(null), null);
  assert.equal(footText(SCAN, picks), '4 copies picked · 22.6 KB would move to the Trash');
  assert.equal(footText(SCAN, new Set(['/b/new'])), '1 copy picked · 8.0 KB would move to the Trash');
  assert.equal(footText(SCAN, new Set()), 'Nothing is ticked. The oldest copy in each group stays unchecked.');
  assert.equal(footText({ error: 'x' }, new Set()), '');
  assert.equal(noGroupsText({ roots: ['/x'], minSize: 1048576 }, 4096), 'No duplicate was found across 1 folder(s). Only files 1.0 MB and bigger were compared.');
  assert.equal(noGroupsText(failedScan(new Error('x')), 4096), 'No duplicate was found across 0 folder(s). Only files 4.0 KB and bigger were compared.');
  assert.equal(scanFigures(SCAN), '40 file(s) scanned · 6 shared a size · 5 read in full');
  assert.equal(scanFigures({ ...SCAN, skipped: 2, truncated: true }),
    '40 file(s) scanned · 6 shared a size · 5 read in full · 2 unreadable · the scan stopped at its safety limit');
  assert.equal(movedText({ moved: 3, freed: 2048 }), 'Moved 3 file(s) · 2.0 KB handed to the Ardun Trash');
  assert.equal(movedText({}), 'Moved 0 file(s) · 0 B handed to the Ardun Trash');
});

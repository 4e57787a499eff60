// The Create page, the Library's Documents view, the Backups tab of the Settings page and the
// duplicate-files card in Chromium against the development server. Pictures come from the
// picture-service fake (ARDUN_FAKE_MEDIA_URL) configured as the OpenAI and OpenRouter
// services; documents are written by the echoing fake model. The development server has no
// file dialogs, so the calls that would open one (`ChooseFolder`, `BackupRestore` without a
// path, `LibExport`) are answered in the page's network layer; every other call reaches the
// real back end. Each test leaves keys, settings, documents and files as it found them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SKIP, api, launch, openMain, recordCalls } from './helper.mjs';

const MEDIA = process.env.ARDUN_FAKE_MEDIA_URL ?? '';
const SHOTS = process.env.ARDUN_E2E_SHOTS;
const opts = { skip: SKIP, timeout: 120000 };
let b;

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `pages6a-${name}.png`) });
}

before(async () => {
  if (SKIP) return;
  const s = await api('GetSettings');
  if (!s.setupDone) await api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
  b = await launch();
  await openMain(b.page);
  await b.page.waitForSelector('#tb', { timeout: 20000 });
});

after(async () => {
  if (b) {
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

async function goTo(page, id) {
  await page.evaluate((id) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: id })), id);
}

async function until(cond) {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 50));
}

const clearToasts = (page) => page.evaluate(() => document.getElementById('toasts')?.replaceChildren());

async function closeDialogs(page) {
  while (await page.locator('.dialog').count()) {
    await page.keyboard.press('Escape');
    await page.waitForTimeout(50);
  }
}

async function openCreate(page, tab) {
  await goTo(page, 'chat');
  await goTo(page, 'create');
  await page.waitForSelector('.create-page .tabs');
  if (tab) await page.click(`.create-page .tabs button[data-tab="${tab}"]`);
  await page.waitForSelector('.create-card');
}

async function setMediaKey(id, key) {
  await api('SetProviderKey', id, key);
  await api('ConfigureProvider', id, key ? { enabled: true, baseUrl: MEDIA } : {});
}

test('create: a short prompt is refused on the page; one picture service offers no choice, two offer Auto and both', { ...opts, skip: SKIP || (!MEDIA && 'ARDUN_FAKE_MEDIA_URL is not set') }, async () => {
  const { page } = b;
  const sent = await recordCalls(page, 'CreateImage');
  const existing = new Set((await api('Creations')).map((c) => c.id));
  await openCreate(page, 'image');
  await page.waitForSelector('.create-banner >> text=Pictures need an OpenAI, Google Gemini or OpenRouter key.');
  await page.fill('textarea[aria-label="Picture"]', '  ab  ');
  await page.click('.create-foot button >> text=Create');
  await page.waitForSelector('.toast.err >> text=Describe what you want first');
  await page.waitForTimeout(300);
  assert.equal(sent.length, 0);

  await setMediaKey('openai', 'sk-e2e-media');
  try {
    await openCreate(page, 'image');
    assert.equal(await page.locator('.create-banner').count(), 0);
    assert.equal(await page.locator('.create-providers').count(), 0);
    assert.equal(await page.locator('.create-card button >> text=Auto').count(), 0);
    await page.click('.create-card .chips .chip >> nth=1');
    assert.equal(await page.inputValue('textarea[aria-label="Picture"]'), 'A minimal two-colour logo for a small coffee shop');
    await page.click('.create-card button >> text=Landscape');
    await page.click('.create-foot button >> text=Create');
    await page.waitForSelector('.dialog img.create-preview');
    await page.waitForSelector('.create-status .tag >> text=Done');
    assert.deepEqual(sent.at(-1), ['A minimal two-colour logo for a small coffee shop', '', 'landscape']);
    await page.click('.dialog button >> text=Close');
    const tile = page.locator('.create-tile').first();
    await tile.locator('.create-thumb img').waitFor();
    assert.equal(await tile.locator('.create-tile-title').textContent(), 'A minimal two-colour logo for a small coffee shop');
    await shot(page, 'create-picture');

    // A creation made elsewhere (the assistant's tool) arrives as "create:done" and shows at once.
    const before = await page.locator('.create-tile').count();
    const made = await api('CreateImage', 'a robot made by the assistant', '', 'square');
    await page.locator(`.create-tile[data-id="${made.id}"]`).waitFor();
    assert.equal(await page.locator('.create-tile').count(), before + 1);
    assert.equal(await page.locator('.create-tile').first().getAttribute('data-id'), made.id);

    await page.locator(`.create-tile[data-id="${made.id}"] button[aria-label="Delete"]`).click();
    await page.click('.dialog button >> text=Delete');
    await page.locator(`.create-tile[data-id="${made.id}"]`).waitFor({ state: 'detached' });
    assert.ok(!(await api('Creations')).some((c) => c.id === made.id));

    // A second picture service: "Auto" and both are offered, and the choice is sent.
    await setMediaKey('openrouter', 'sk-e2e-media');
    await openCreate(page, 'image');
    const choice = page.locator('.create-providers button');
    assert.deepEqual(await choice.allTextContents(), ['Auto', 'OpenAI', 'OpenRouter']);
    assert.equal(await page.getAttribute('.create-providers button >> text=Auto', 'aria-checked'), 'true');
    await page.click('.create-providers button >> text=OpenRouter');
    await page.fill('textarea[aria-label="Picture"]', 'a lighthouse at dusk');
    await page.click('.create-foot button >> text=Create');
    await page.waitForSelector('.dialog img.create-preview');
    assert.deepEqual(sent.at(-1), ['a lighthouse at dusk', 'openrouter', 'square']);
    await shot(page, 'create-providers');
  } finally {
    await closeDialogs(page);
    // Four key changes in all: the back end allows five in a burst.
    await setMediaKey('openrouter', '').catch(() => {});
    await setMediaKey('openai', '');
    for (const c of await api('Creations')) if (!existing.has(c.id)) await api('DeleteCreation', c.id);
  }
});

test('create: the last tab is remembered, and a Markdown document is written and previewed as text', opts, async () => {
  const { page } = b;
  await openCreate(page, 'document');
  await openCreate(page);
  assert.equal(await page.textContent('.create-page .tabs button.on'), 'Document');
  await page.click('.create-card button >> text=Markdown');
  await page.fill('.create-card input[aria-label="Title"]', '  Heating letter  ');
  await page.fill('textarea[aria-label="Document"]', 'Please fix the heating soon');
  const sent = await recordCalls(page, 'CreateDocument');
  await page.click('.create-foot button >> text=Create');
  const pre = page.locator('.dialog pre.create-doc');
  await pre.waitFor({ timeout: 30000 });
  assert.match(await pre.textContent(), /Please fix the heating soon/);
  assert.equal(await page.textContent('.dialog .dialog-title'), 'Heating letter');
  assert.deepEqual(sent.at(-1), ['Please fix the heating soon', 'md', 'Heating letter']);
  await shot(page, 'create-document');
  await page.click('.dialog button >> text=Close');
  const id = await page.locator('.create-tile').first().getAttribute('data-id');
  await api('DeleteCreation', id);
  // The studio also files a written document in the library.
  for (const d of await api('LibList', '')) if (d.source === 'create' && d.title === 'Heating letter') await api('LibDelete', d.id);
  await openCreate(page, 'image');
});

test('library: search while typing, clearing shows everything, tags are cleaned, history shows, delete asks', opts, async () => {
  const { page } = b;
  const made = [
    await api('LibSave', '', 'Letter to the landlord', 'Please repair the radiator before winter.', ['home']),
    await api('LibSave', '', 'Groceries', 'milk, eggs and bread', []),
  ];
  const searches = await recordCalls(page, 'LibSearch');
  try {
    await goTo(page, 'library');
    await page.waitForSelector('.lib-doc >> text=Groceries');
    await page.waitForSelector('.lib-doc >> text=Letter to the landlord');
    await page.locator('input[aria-label="Search documents"]').pressSequentially('radiator', { delay: 30 });
    await page.waitForSelector('.lib-doc .lib-snippet >> text=[radiator]');
    assert.equal(await page.locator('.lib-doc >> text=Groceries').count(), 0);
    await until(() => searches.length > 0);
    await page.waitForTimeout(400);
    assert.deepEqual(searches, [['radiator']]); // one call for the whole word
    await shot(page, 'library-search');
    await page.fill('input[aria-label="Search documents"]', '');
    await page.waitForSelector('.lib-doc >> text=Groceries');

    const saves = await recordCalls(page, 'LibSave');
    await page.click('.lib-tools button >> text=New');
    await page.waitForSelector('.dialog >> text=New document');
    await page.fill('.dialog .field:has-text("Title") input', 'Ideas list');
    await page.fill('.dialog input[placeholder="work, ideas"]', ' Work, ,ideas ,, ');
    await page.fill('.dialog textarea', 'a shed for the bikes');
    await page.click('.dialog button >> text=Save');
    await page.waitForSelector('.toast >> text=Saved');
    assert.deepEqual(saves.at(-1), ['', 'Ideas list', 'a shed for the bikes', ['Work', 'ideas']]);
    const row = page.locator('.lib-doc:has-text("Ideas list")');
    await row.locator('.chip').first().waitFor();
    assert.deepEqual(await row.locator('.chip').allTextContents(), ['#work', '#ideas']);
    made.push((await api('LibList', '')).find((d) => d.title === 'Ideas list'));

    await row.click();
    await page.waitForSelector('.dialog .lib-content >> text=a shed for the bikes');
    await page.click('.dialog summary');
    assert.match(await page.textContent('.dialog summary'), /^Access history \(\d+\)$/);
    assert.match(await page.textContent('.dialog .lib-history > div'), /read {2}by user$/);
    await shot(page, 'library-read');
    await page.click('.dialog button >> text=Delete');
    await page.waitForSelector('.dialog >> text=Delete document?');
    await page.click('.dialog button.danger >> text=Delete');
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await api('LibList', '')).some((d) => d.title === 'Ideas list'));
  } finally {
    await closeDialogs(page);
    for (const d of made) if (d?.id) await api('LibDelete', d.id).catch(() => {});
  }
});

test('library: export shows the back end’s message unchanged; a cancelled import shows nothing', opts, async () => {
  const { page } = b;
  await page.route('**/api/LibExport', (route) => route.fulfill({ json: { result: 'Exported 3 documents', error: '' } }));
  await page.route('**/api/LibImport', (route) => route.fulfill({ json: { result: '', error: '' } }));
  try {
    await goTo(page, 'chat');
    await goTo(page, 'library');
    await page.click('.lib-tools button >> text=Export');
    await page.waitForSelector('.toast >> text=Exported 3 documents');
    await clearToasts(page);
    await page.click('.lib-tools button >> text=Restore');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast').count(), 0);
  } finally {
    await page.unroute('**/api/LibExport');
    await page.unroute('**/api/LibImport');
  }
});

async function openBackups(page) {
  await goTo(page, 'chat');
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'settings' })));
  await page.waitForSelector('.settings-page .tabs');
  await page.click('.settings-page .tabs button[data-tab="backup"]');
  await page.waitForSelector('.backup-card >> text=Saved Ardun versions');
}

test('backups: no folder, choosing one, backing up plain and sealed, and restores that ask only what they need', opts, async () => {
  const { page } = b;
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ardun-e2e-backups-'));
  const restores = await recordCalls(page, 'BackupRestore');
  const startLocation = (await api('BackupInfo')).location;
  try {
    // A failed BackupInfo is shown and the tab claims nothing about the folder.
    await page.route('**/api/BackupInfo', (route) => route.fulfill({ json: { result: null, error: 'backups unavailable' } }));
    await openBackups(page);
    await page.waitForSelector('.toast.err >> text=backups unavailable');
    await page.waitForSelector('.backup-location >> text=Unavailable');
    await page.waitForSelector('text=The backup folder could not be read.');
    await page.unroute('**/api/BackupInfo');

    // Without a folder the location reads "Not set" and backing up shows the back end's refusal.
    if (startLocation) {
      await page.route('**/api/BackupInfo', (route) => route.fulfill({ json: { result: { location: '', files: [], auto: false, last: 0 }, error: '' } }));
      await page.route('**/api/BackupCreate', (route) => route.fulfill({ json: { result: null, error: 'choose a backup location first' } }));
    }
    await openBackups(page);
    await page.waitForSelector('.backup-location >> text=Not set');
    await page.click('button >> text=Back up now');
    await page.waitForSelector('.toast.err >> text=choose a backup location first');
    await page.unroute('**/api/BackupInfo');
    await page.unroute('**/api/BackupCreate');
    await page.route('**/api/ChooseFolder', (route) => route.fulfill({ json: { result: folder, error: '' } }));
    await page.click('.backup-location button >> text=Change');
    await page.waitForSelector('.toast >> text=Backup folder updated');
    await page.waitForSelector('.backup-path');
    assert.equal(await page.textContent('.backup-path'), folder);
    await page.waitForSelector('text=No backups in this folder yet');

    await page.click('button >> text=Back up now');
    await page.waitForSelector('.toast >> text=/^Backup saved: ardun-backup-.*\\.zip$/');
    await page.waitForSelector('.backup-files .backup-item >> text=not encrypted');
    await page.fill('input[aria-label="Backup password"]', 'e2e-secret');
    await page.fill('input[aria-label="Backup note"]', 'sealed one');
    await page.click('button >> text=Back up now');
    await page.waitForSelector('.toast >> text=/^Backup saved: ardun-backup-.*\\.ardunbak$/');
    await page.waitForSelector('.backup-files .backup-item .small >> text=/· encrypted$/');
    assert.equal(await page.inputValue('input[aria-label="Backup password"]'), '');
    assert.match(await page.textContent('.backup-card >> text=Last backup:'), /^Last backup: (?!never)/);
    await shot(page, 'backups');

    // A plain file: only the confirmation.
    const plain = page.locator('.backup-files .backup-item:has-text("not encrypted")');
    await plain.locator('button >> text=Restore').click();
    await page.waitForSelector('.dialog >> text=Restore this backup?');
    assert.equal(await page.locator('.dialog input[type=password]').count(), 0);
    await page.click('.dialog button.danger >> text=Restore');
    await page.waitForSelector('.toast >> text=Restore staged — restart Ardun to apply it.');
    const plainPath = await plain.getAttribute('data-path');
    assert.deepEqual(restores.at(-1), [plainPath, '']);

    // A sealed file: the password first.
    const sealed = page.locator('.backup-files .backup-item:has-text("ardunbak")');
    await sealed.locator('button >> text=Restore').click();
    await page.waitForSelector('.dialog >> text=Backup password (empty if none)');
    await page.fill('.dialog input[type=password]', 'e2e-secret');
    await page.click('.dialog button >> text=OK');
    await page.waitForSelector('.dialog >> text=Restore this backup?');
    await page.click('.dialog button.danger >> text=Restore');
    await until(() => restores.length === 2);
    assert.deepEqual(restores.at(-1), [await sealed.getAttribute('data-path'), 'e2e-secret']);
    await page.waitForSelector('.toast >> text=Restore staged — restart Ardun to apply it. >> nth=1');

    // From a file: the password is asked, and a cancelled dialog shows nothing.
    // Answered here (this handler comes before the recorder, so it records the call itself).
    await page.route('**/api/BackupRestore', (route) => {
      restores.push(JSON.parse(route.request().postData() || '[]'));
      return route.fulfill({
        json: { result: { format: '', created: 0, app: '', version: '', encrypted: false, dbSize: 0, note: '' }, error: '' },
      });
    });
    await clearToasts(page);
    await page.click('button >> text=Restore from file…');
    await page.waitForSelector('.dialog >> text=Backup password (empty if none)');
    await page.click('.dialog button >> text=OK');
    await page.click('.dialog button.danger >> text=Restore');
    await until(() => restores.length === 3);
    assert.deepEqual(restores.at(-1), ['', '']);
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.toast').count(), 0);
  } finally {
    await closeDialogs(page);
    await page.unroute('**/api/ChooseFolder');
    await page.unroute('**/api/BackupRestore');
    if (startLocation) await api('BackupSetLocation', startLocation).catch(() => {});
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('backups: "Keep the newest" is clamped, and a saved version is listed and deleted', opts, async () => {
  const { page } = b;
  const keepBefore = (await api('GetSettings')).backupKeep;
  try {
    await openBackups(page);
    for (const [entry, saved] of [['500', 100], ['-5', 1], ['0', 10]]) {
      await page.fill('input[aria-label="Keep the newest"]', entry);
      await page.press('input[aria-label="Keep the newest"]', 'Tab');
      let now;
      for (let i = 0; i < 100 && (now = (await api('GetSettings')).backupKeep) !== saved; i++) await page.waitForTimeout(50);
      assert.equal(now, saved, entry);
      assert.equal(await page.inputValue('input[aria-label="Keep the newest"]'), String(saved));
    }

    await page.waitForSelector('.backup-versions >> text=No saved builds yet');
    await page.click('button >> text=Save current version now');
    await page.waitForSelector('.toast:has-text("Version kept") >> text=/^Saved ArdunAI-/', { timeout: 60000 });
    const item = page.locator('.backup-versions .backup-item').first();
    await item.waitFor();
    assert.match(await item.locator('b').textContent(), /^Ardun \S+/);
    await item.scrollIntoViewIfNeeded();
    await clearToasts(page);
    await shot(page, 'versions');
    await item.locator('button >> text=Roll back').click();
    await page.waitForSelector('.dialog >> text=Run this saved version?');
    await page.click('.dialog button >> text=Cancel');
    await item.locator('button[aria-label="Delete"]').click();
    await page.waitForSelector('.toast >> text=Deleted');
    await page.waitForSelector('.backup-versions >> text=No saved builds yet');
  } finally {
    await closeDialogs(page);
    await api('UpdateSettings', { backupKeep: keepBefore });
    for (const v of (await api('Versions')) ?? []) await api('VersionDelete', v.name).catch(() => {});
  }
});

test('duplicates: every copy but the oldest is ticked, the picks move to the Trash and the scan runs again', opts, async () => {
  const { page } = b;
  const root = (await api('GetSettings')).allowedRoots?.[0];
  assert.ok(root, 'the page tests allow one folder');
  const dir = fs.mkdtempSync(path.join(root, 'dupes-'));
  const content = Buffer.alloc(5000, 'd');
  const files = ['a-newest.bin', 'b-middle.bin', 'z-oldest.bin'].map((n) => path.join(dir, n));
  const times = [3000000000, 2000000000, 1000000000];
  files.forEach((f, i) => {
    fs.writeFileSync(f, content);
    fs.utimesSync(f, times[i], times[i]);
  });
  const removes = await recordCalls(page, 'DedupeRemove');
  try {
    await goTo(page, 'chat');
    await page.evaluate(async () => {
      const { backupViews } = await import('/js/pages/backup/backup.js');
      const el = document.createElement('div');
      el.id = 'dedupe-test';
      document.getElementById('main').replaceChildren(el);
      backupViews.duplicates(el);
    });
    await page.waitForSelector('#dedupe-test >> text=Ardun compares the files in your allowed folders by size first, then by content. Nothing outside those folders is opened.');
    await page.selectOption('#dedupe-test select', '1024');
    await page.click('#dedupe-test button >> text=Find duplicates');
    const group = page.locator('#dedupe-test .dedupe-group');
    await group.waitFor();
    const rows = group.locator('.dedupe-file');
    assert.equal(await rows.count(), 3);
    assert.equal(await rows.nth(0).locator('code').textContent(), files[2]);
    assert.match(await rows.nth(0).textContent(), / · oldest copy, kept$/);
    assert.deepEqual(await rows.locator('input').evaluateAll((xs) => xs.map((x) => x.checked)), [false, true, true]);
    await page.waitForSelector('#dedupe-test .dedupe-foot >> text=2 copies picked · 9.8 KB would move to the Trash');
    await page.waitForSelector('#dedupe-test .chip >> text=/^1 group\\(s\\) · 9\\.8 KB spare$/');
    await shot(page, 'duplicates');

    await rows.nth(1).locator('input').uncheck();
    await page.waitForSelector('#dedupe-test .dedupe-foot >> text=1 copy picked · 4.9 KB would move to the Trash');
    await rows.nth(1).locator('input').check();

    await page.click('#dedupe-test button >> text=Move copies to Trash');
    await page.waitForSelector('.dialog >> text=Move these copies to the Ardun Trash?');
    await page.click('.dialog button.danger >> text=Move to Trash');
    await page.waitForSelector('.toast:has-text("Duplicate files") >> text=Moved 2 file(s) · 9.8 KB handed to the Ardun Trash');
    assert.deepEqual(removes.at(-1)?.[0]?.sort(), [files[0], files[1]].sort());
    await page.waitForSelector('#dedupe-test >> text=/^No duplicate was found across 1 folder\\(s\\)\\. Only files 1\\.0 KB and bigger were compared\\.$/');
    assert.equal(await page.locator('#dedupe-test .dedupe-foot').count(), 0);
    assert.ok(fs.existsSync(files[2]));
    assert.ok(!fs.existsSync(files[0]) && !fs.existsSync(files[1]));
  } finally {
    await closeDialogs(page);
    fs.rmSync(dir, { recursive: true, force: true });
    await goTo(page, 'library');
    await goTo(page, 'chat');
  }
});

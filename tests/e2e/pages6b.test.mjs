// The Security page (overview, access, Guard and Tune tabs), the Settings page's Updates tab and
// the Advanced page in Chromium against the development server. The folder dialog and the update
// feed are answered in the page's network layer (there is no desktop dialog here, and an update
// check must not leave the machine); every other call reaches the real back end. Each test
// leaves the settings and the PIN as it found them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SKIP, api, launch, openMain } from './helper.mjs';

const SHOTS = process.env.ARDUN_E2E_SHOTS;
const opts = { skip: SKIP, timeout: 120000 };
const KEYS = ['rateLimitPerMin', 'rateLimitBurst', 'memoryBudget', 'webhookPort', 'allowedRoots', 'lockAfterMinutes', 'avRealTime'];
// The PIN the other page tests use; one they left set is taken off here and put back after.
const PIN = process.env.ARDUN_E2E_PIN ?? '2468';
// The PIN it is changed to.
const PIN2 = '135790';
let b;
let saved;
let hadPin = false;

before(async () => {
  if (SKIP) return;
  let s = await api('GetSettings');
  if (!s.setupDone) s = await api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
  saved = Object.fromEntries(KEYS.map((k) => [k, s[k]]));
  hadPin = (await api('Init')).hasPin;
  if (hadPin) await api('SetPIN', PIN, '');
  b = await launch();
  await openMain(b.page);
  await b.page.waitForSelector('#tb', { timeout: 20000 });
});
after(async () => {
  await b?.close();
  const pinNow = (await api('Init')).hasPin;
  if (pinNow && !hadPin) await api('SetPIN', PIN, '').catch(() => api('SetPIN', PIN2, ''));
  if (!pinNow && hadPin) await api('SetPIN', '', PIN);
  if (saved) await api('UpdateSettings', saved);
});

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `pages6b-${name}.png`) });
}

async function open(page, label, tab) {
  await page.click(`.nav-item >> text=${label}`);
  await page.waitForSelector(`.page-head h2 >> text=${label}`);
  if (tab) await page.click(`.tabs button[data-tab="${tab}"]`);
}

// Counts the page's requests to one method.
function counter(page, method) {
  const box = { n: 0 };
  page.on('request', (r) => {
    if (r.url().endsWith('/api/' + method)) box.n++;
  });
  return box;
}

test('security overview names the key protection the vault reports', opts, async () => {
  const { page } = b;
  const report = await api('SecurityReport');
  await open(page, 'Security');
  await page.waitForSelector('.sec-status h3');
  const line = await page.textContent('.sec-status p');
  assert.match(line, /warning\(s\)\./);
  assert.doesNotMatch(line, /DPAPI/);
  if (report.keyProtection === 'file') assert.match(line, /owner-only file/);
  else assert.match(line, /system keyring/);
  await shot(page, 'security-overview');
});

test('PIN: refused on the page, set, a wrong current PIN refused by the back end, changed, removed', opts, async () => {
  const { page } = b;
  await open(page, 'Security', 'overview');
  await page.waitForSelector('button >> text=Set PIN');
  assert.equal(await page.locator('input[aria-label="Current PIN"]').count(), 0);
  const sets = counter(page, 'SetPIN');
  for (const bad of ['123', '12a4']) {
    await page.fill('input[aria-label="New PIN (4–12 digits)"]', bad);
    await page.click('button >> text=Set PIN');
    await page.waitForSelector('.toast.err >> text=PIN must be 4–12 digits');
  }
  assert.equal(sets.n, 0);
  await page.fill('input[aria-label="New PIN (4–12 digits)"]', PIN);
  await page.click('button >> text=Set PIN');
  await page.waitForSelector('.sec-card .tag.on >> text=on');
  assert.equal((await api('Init')).hasPin, true);
  await page.waitForSelector('button >> text=Change PIN');
  await page.fill('input[aria-label="Current PIN"]', '0000');
  await page.click('button >> text=Remove PIN');
  await page.waitForSelector('.toast.err >> text=wrong PIN');
  assert.equal(await page.textContent('.sec-card .card-head .tag'), 'on');
  await shot(page, 'security-pin');

  // Changed: the old PIN no longer removes it, the new one does.
  await page.fill('input[aria-label="Current PIN"]', PIN);
  await page.fill('input[aria-label="New PIN (4–12 digits)"]', PIN2);
  const changed = page.waitForResponse('**/api/SetPIN');
  await page.click('button >> text=Change PIN');
  assert.equal((await (await changed).json()).error ?? '', '');
  // The tab is drawn again with empty boxes once the change is stored.
  await page.waitForFunction(() => document.querySelector('input[aria-label="Current PIN"]')?.value === '');
  assert.equal((await api('Init')).hasPin, true);
  await page.fill('input[aria-label="Current PIN"]', PIN);
  const refused = page.waitForResponse('**/api/SetPIN');
  await page.click('button >> text=Remove PIN');
  assert.equal((await (await refused).json()).error, 'wrong PIN');
  assert.equal(await page.textContent('.sec-card .card-head .tag'), 'on');
  await page.fill('input[aria-label="Current PIN"]', PIN2);
  await page.click('button >> text=Remove PIN');
  await page.waitForSelector('.sec-card .card-head .tag >> text=off');
  assert.equal((await api('Init')).hasPin, false);
});

test('allowed folders: a duplicate only toasts, a whole-disk root is refused in the back end’s words', opts, async () => {
  const { page } = b;
  const roots = (await api('GetSettings')).allowedRoots ?? [];
  assert.ok(roots.length > 0, 'the run configures one allowed folder');
  let answer = roots[0];
  await page.route('**/api/ChooseFolder', (route) => route.fulfill({ json: { result: answer, error: '' } }));
  try {
    await open(page, 'Security', 'access');
    await page.waitForSelector('.sec-folder');
    await page.click('button >> text=Add folder');
    await page.waitForSelector('.toast >> text=Already allowed');
    answer = '/';
    await page.click('button >> text=Add folder');
    await page.waitForSelector('.toast.err >> text=a whole drive cannot be an allowed folder: /');
    assert.deepEqual((await api('GetSettings')).allowedRoots, roots);
    assert.equal(await page.locator('.sec-folder').count(), roots.length);
    await page.waitForSelector('text=Standing permissions');
    await shot(page, 'security-access');
  } finally {
    await page.unroute('**/api/ChooseFolder');
  }
});

test('Guard refreshes only while shown; a Guard tab left while loading starts no refresh', opts, async () => {
  const { page } = b;
  const status = counter(page, 'AVStatus');
  await open(page, 'Security', 'guard');
  await page.waitForSelector('text=Ardun Guard — by TEAM ZOMRITH');
  await page.waitForSelector('.guard-scan >> text=Quick scan');
  await page.waitForSelector('text=Isolated files');
  await shot(page, 'guard');
  const start = status.n;
  await page.waitForTimeout(5600);
  assert.ok(status.n > start, 'the shown tab refreshes');
  await page.click('.tabs button[data-tab="tune"]');
  await page.waitForSelector('text=Storage cleanup');
  await page.waitForSelector('.tune-memory');
  await page.waitForSelector('text=Drivers');
  await shot(page, 'tune');
  // The confirm names what the scan counted, not everything in the folders;
  // cancelling it removes nothing.
  await page.click('button >> text=Clean selected');
  await page.waitForSelector('.dialog >> text=/^Only the files counted here are deleted for good: Temporary files \\(your user\\)/');
  await page.click('.dialog button >> text=Cancel');
  const left = status.n;
  await page.waitForTimeout(6000);
  assert.equal(status.n, left, 'no Guard refresh after the tab was left');

  // Slow first answers: the tab is left before it has drawn.
  await page.route('**/api/AVStatus', async (route) => {
    await new Promise((r) => setTimeout(r, 1500));
    await route.continue();
  });
  try {
    const before = status.n;
    await page.click('.tabs button[data-tab="guard"]');
    await page.click('.tabs button[data-tab="overview"]');
    await page.waitForTimeout(7500);
    assert.equal(status.n, before + 1, 'only the first load, no refresh');
    assert.equal(await page.locator('text=Ardun Guard — by TEAM ZOMRITH').count(), 0);
  } finally {
    await page.unroute('**/api/AVStatus');
  }
});

test('updates tab: an available update, a failing install ends the running mark, skipping', opts, async () => {
  const { page } = b;
  const rec = { current: '1.0.0', latest: '9.9.9', available: true, notes: 'Faster replies\nFewer bugs', published: '2026-12-01T10:00:00Z',
    ready: false, checking: false, progress: 0, checked: new Date().toISOString(), error: '', skipped: false };
  await page.route('**/api/UpdateStatus', (route) => route.fulfill({ json: { result: rec, error: '' } }));
  await page.route('**/api/CheckForUpdates', (route) => route.fulfill({ json: { result: { ...rec, available: false, latest: '1.0.0', notes: '' }, error: '' } }));
  try {
    await open(page, 'Settings', 'updates');
    await page.waitForSelector('.upd-head .tag >> text=Update available');
    await page.waitForSelector('text=What’s new in 9.9.9');
    await shot(page, 'updates-available');
    await page.click('button >> text=Download & install');
    await page.click('.dialog button >> text=Update now');
    await page.waitForSelector('.toast.err');
    await page.waitForSelector('button:not([disabled]) >> text=Download & install');
    await page.click('button >> text=Skip this version');
    await page.waitForSelector('.toast.err, .toast >> text=This version will be skipped');
    await page.click('button >> text=Check now');
    await page.waitForSelector('.upd-head .tag >> text=Up to date');
    await page.waitForSelector('.upd-head >> text=checked just now');
    assert.equal(await page.locator('text=What’s new in').count(), 0);
    await shot(page, 'updates-current');
  } finally {
    await page.unroute('**/api/UpdateStatus');
    await page.unroute('**/api/CheckForUpdates');
  }
});

test('advanced: rate, burst and memory fields store clamped numbers', opts, async () => {
  const { page } = b;
  await open(page, 'Advanced');
  await page.waitForSelector('text=Load balancing & rate limits');
  const cases = [
    ['Requests per minute', 'rateLimitPerMin', '700', 600], ['Requests per minute', 'rateLimitPerMin', '-5', 1],
    ['Requests per minute', 'rateLimitPerMin', '0', 40], ['Requests per minute', 'rateLimitPerMin', '', 40],
    ['Burst', 'rateLimitBurst', '0', 10], ['Burst', 'rateLimitBurst', '15', 15],
  ];
  for (const [label, key, typed, want] of cases) {
    await page.fill(`input[aria-label="${label}"]`, typed);
    await page.press(`input[aria-label="${label}"]`, 'Tab');
    await page.waitForFunction(([l, w]) => document.querySelector(`input[aria-label="${l}"]`)?.value === String(w), [label, want]);
    await page.waitForTimeout(150);
    assert.equal((await api('GetSettings'))[key], want, `${label} ${typed}`);
  }
  await shot(page, 'advanced-routing');
  await page.click('.tabs button[data-tab="brain"]');
  const mem = 'input[aria-label="Memory context budget (tokens)"]';
  for (const [typed, want] of [['0', 1200], ['9000', 8000]]) {
    await page.fill(mem, typed);
    await page.press(mem, 'Tab');
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.value === String(w), [mem, want]);
    await page.waitForTimeout(150);
    assert.equal((await api('GetSettings')).memoryBudget, want);
  }
  // The port label makes no "off" claim: the listener always runs, and 0 is stored as 47621.
  assert.equal(await page.locator('text=(0 = off)').count(), 0);
  await page.fill('input[aria-label="Local webhook port"]', '0');
  await page.press('input[aria-label="Local webhook port"]', 'Tab');
  await page.waitForFunction(() => document.querySelector('input[aria-label="Local webhook port"]')?.value === '47621');
  await shot(page, 'advanced-brain');
});

test('a refused switch shows one error and the stored value again', opts, async () => {
  const { page } = b;
  const stored = await api('GetSettings');
  const cases = [
    ['Advanced', 'brain', 'Proactive suggestions', Boolean(stored.proactive)],
    ['Advanced', 'routing', 'Balance across equally-ranked providers', stored.loadBalance !== false],
    ['Settings', 'updates', 'Install updates automatically', stored.autoUpdate !== false],
  ];
  // The Updates tab asks for the update record; it is answered here, so no check leaves the machine.
  const rec = { current: '1.0.0', latest: '1.0.0', available: false, notes: '', published: '', ready: false, checking: false, progress: 0,
    checked: new Date().toISOString(), error: '', skipped: false };
  await page.route('**/api/UpdateStatus', (route) => route.fulfill({ json: { result: rec, error: '' } }));
  await page.route('**/api/UpdateSettings', (route) => route.fulfill({ json: { result: null, error: 'e2e: this setting is locked' } }));
  try {
    for (const [pageLabel, tab, label, on] of cases) {
      await open(page, pageLabel, tab);
      const sw = `button[role="switch"][aria-label="${label}"]`;
      await page.waitForSelector(sw);
      assert.equal(await page.getAttribute(sw, 'aria-checked'), String(on), label);
      await page.click(sw);
      await page.waitForSelector('.toast.err >> text=e2e: this setting is locked');
      await page.waitForFunction(([s, v]) => document.querySelector(s)?.getAttribute('aria-checked') === v, [sw, String(on)]);
      assert.equal(await page.locator('.toast.err', { hasText: 'e2e: this setting is locked' }).count(), 1, label);
      // The next case starts with no toast of this one left.
      const shown = page.locator('.toast.err', { hasText: 'e2e: this setting is locked' });
      while (await shown.count()) await shown.first().locator('button', { hasText: 'Dismiss' }).click({ timeout: 1000 }).catch(() => {});
    }
  } finally {
    await page.unroute('**/api/UpdateSettings');
    await page.unroute('**/api/UpdateStatus');
  }
});

test('advanced: capabilities from the palette, audit styles and filter, healing, developer tab', opts, async () => {
  const { page } = b;
  const features = await api('Features');
  assert.ok(features.length > 0);
  await page.keyboard.press('Control+Shift+P');
  await page.waitForSelector('.palette .palette-item');
  await page.keyboard.type(features[0].name);
  await page.waitForFunction((n) => document.querySelector('.palette-item.on .palette-name')?.textContent === n, features[0].name);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.advanced-page .tabs button.on >> text=Capabilities');
  await page.waitForSelector(`text=${features.length} features`);
  await page.fill('input[aria-label="Search capabilities"]', 'zzqqxx');
  await page.waitForSelector('text=No matching capability');
  await page.click('.nav-item >> text=Chat');
  await open(page, 'Advanced');
  assert.equal(await page.textContent('.advanced-page .tabs button.on'), 'Model routing');

  await page.click('.tabs button[data-tab="audit"]');
  await page.waitForSelector('.adv-audit-row');
  // Rows with "ok" are plain.
  assert.ok(await page.locator('.adv-audit-row .tag:not(.bad):not(.warn) >> text=ok').count() > 0);
  await page.fill('input[aria-label="Filter audit log"]', 'zzqqxx-nothing');
  await page.waitForSelector('text=No entries match the filter');
  await page.fill('input[aria-label="Filter audit log"]', '');
  await page.waitForSelector('.adv-audit-row');
  await shot(page, 'advanced-audit');

  await page.click('.tabs button[data-tab="health"]');
  await page.waitForSelector('.adv-health-item');
  await page.click('button >> text=Check & heal all');
  await page.waitForSelector('.toast >> text=Health check complete');
  await shot(page, 'advanced-health');

  const dev = (await api('Init')).dev;
  assert.equal(await page.locator('.tabs button[data-tab="dev"]').count(), dev ? 1 : 0);
  if (dev) {
    await page.click('.tabs button[data-tab="dev"]');
    await page.click('button >> text=Knowledge graph');
    await page.waitForSelector('.page-head h2 >> text=Knowledge graph');
  }
});

test('pages6b: no script errors', opts, async () => {
  assert.deepEqual(b.errors, []);
});

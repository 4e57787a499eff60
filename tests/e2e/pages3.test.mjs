// The Settings page and the provider cards in Chromium against the development server: opening
// a tab from elsewhere, the About tab, a refused setting shown in the back end's words, a theme
// pick that clears the custom colours, recording shortcuts, and the provider cards against the
// fake OpenAI-compatible service that takes one key (ARDUN_FAKE_KEYED_URL) and the fake Ollama
// (ARDUN_FAKE_OLLAMA_URL). Each test leaves the settings and providers as it found them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SKIP, api, launch, openMain } from './helper.mjs';

const KEYED = process.env.ARDUN_FAKE_KEYED_URL ?? '';
const OLLAMA = process.env.ARDUN_FAKE_OLLAMA_URL ?? '';
const GOOD_KEY = 'sk-e2e-good-key';
const SHOTS = process.env.ARDUN_E2E_SHOTS;
let b;
let saved; // the settings this file changes, as they were

const KEYS = [
  'theme', 'themeAccent', 'themeAccent2', 'themeBg', 'themeBg2', 'themeFill', 'userName', 'hotkeys', 'hotkeysOn',
  'characterColor', 'cursor', 'cursorCustom',
];

before(async () => {
  if (SKIP) return;
  let s = await api('GetSettings');
  if (!s.setupDone) s = await api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
  saved = Object.fromEntries(KEYS.map((k) => [k, s[k]]));
  b = await launch();
  await openMain(b.page);
  await b.page.waitForSelector('#tb', { timeout: 20000 });
});
after(async () => {
  await b?.close();
  if (saved) await api('UpdateSettings', saved);
});

const opts = { skip: SKIP, timeout: 120000 };

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `settings-${name}.png`) });
}

async function openSettings(page, tab) {
  await page.click('.nav-item >> text=Settings');
  await page.waitForSelector('.settings-page .tabs');
  if (tab) await page.click(`.settings-page .tabs button[data-tab="${tab}"]`);
}

const currentTab = (page) => page.textContent('.settings-page .tabs button.on');

test('another page opens a tab directly; the next visit without one opens General', opts, async () => {
  const { page } = b;
  await page.click('#tb .pill'); // the route pill asks for the AI models tab
  await page.waitForSelector('.settings-page .tabs button.on >> text=AI models');
  await page.waitForSelector('.prov-card');
  await shot(page, 'models');
  await page.click('.nav-item >> text=Chat');
  await openSettings(page);
  assert.equal(await currentTab(page), 'General');
  await page.waitForSelector('text=Names & language');
  await shot(page, 'general');
});

test('About shows the product card and the closing line even without the dashboard', opts, async () => {
  const { page } = b;
  await openSettings(page, 'about');
  await page.waitForSelector('.about-card >> text=Native desktop assistant · by TEAM ZOMRITH · linux · data in');
  await page.waitForSelector('text=Everything — chats, memories, documents and keys — is stored on this PC');
  await shot(page, 'about');
});

test('a name the back end refuses is shown in its words and nothing is stored', opts, async () => {
  const { page } = b;
  await openSettings(page, 'general');
  const before = (await api('GetSettings')).userName;
  await page.fill('input[aria-label="Your name"]', 'Mi<ra');
  await page.press('input[aria-label="Your name"]', 'Tab');
  await page.waitForSelector('.toast.err >> text=names may not contain <, >, ` or newlines');
  assert.equal(await page.inputValue('input[aria-label="Your name"]'), 'Mi<ra');
  assert.equal((await api('GetSettings')).userName, before);
});

test('picking a theme clears the custom colours and shows the theme’s own primary', opts, async () => {
  const { page } = b;
  await openSettings(page, 'appearance');
  await page.waitForSelector('.theme-grid');
  await page.click('.swatches button[data-accent="#10B981"]');
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--primary') === '#10B981');
  assert.equal((await api('GetSettings')).themeAccent, '#10B981');
  await page.waitForSelector('.swatches button[data-accent="#10B981"].on');
  await shot(page, 'appearance');

  await page.click('.theme-card[data-theme="ocean"]');
  await page.waitForSelector('.theme-card[data-theme="ocean"][aria-pressed="true"]');
  const s = await api('GetSettings');
  assert.equal(s.theme, 'ocean');
  assert.deepEqual([s.themeAccent, s.themeAccent2, s.themeBg, s.themeBg2], ['', '', '', '']);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'ocean');
  const primary = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--primary').trim());
  assert.equal(primary.toUpperCase(), '#1A7AB7');
  assert.equal(await page.locator('.swatches button[data-accent].on').count(), 0);
});

test('a colour picked in lower case is stored in upper case and its swatch is marked', opts, async () => {
  const { page } = b;
  await openSettings(page, 'appearance');
  await page.locator('input[aria-label="Custom colour"]').fill('#7c6cf0');
  await page.waitForSelector('.swatches button[title="#7C6CF0"].on');
  assert.equal((await api('GetSettings')).characterColor, '#7C6CF0');
});

test('a cursor PNG over 40 KB is refused on the page; one of 40 KB is stored and offered to the desktop', opts, async () => {
  const { page } = b;
  await openSettings(page, 'appearance');
  const png = (n) => {
    const buf = Buffer.alloc(n);
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(buf);
    return buf;
  };
  const upload = page.locator('.cursor-btn input[type=file]');
  await upload.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: png(41 * 1024) });
  await page.waitForSelector('.toast.err >> text=Keep the cursor PNG under 40 KB.');
  assert.notEqual((await api('GetSettings')).cursor, 'custom');
  await upload.setInputFiles({ name: 'ok.png', mimeType: 'image/png', buffer: png(40 * 1024) });
  await page.waitForSelector('button >> text=/^Apply to all of /');
  const s = await api('GetSettings');
  assert.equal(s.cursor, 'custom');
  assert.match(s.cursorCustom, /^data:image\/png;base64,/);
  assert.equal(await page.getAttribute('html', 'data-cursor'), 'custom');
  await page.click('.cursor-btn[data-cursor="default"]');
  await page.waitForFunction(() => !document.documentElement.dataset.cursor);
});

test('shortcuts: record, refuse a used one, clear, and leaving the tab releases the capture', opts, async () => {
  const { page } = b;
  await openSettings(page, 'shortcuts');
  const look = 'button.combo-btn[data-action="look"]';
  await page.waitForSelector(look);
  assert.equal(await page.textContent(look), 'Ctrl+Alt+L');

  await page.click(look);
  assert.equal(await page.textContent(look), 'Press keys…');
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.waitForSelector(`${look} >> text=Ctrl+Alt+…`);
  await page.keyboard.press('j');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await page.waitForSelector(`${look} >> text=Ctrl+Alt+J`);
  assert.equal((await api('GetSettings')).hotkeys.look, 'Ctrl+Alt+J');

  await page.click(look);
  await page.keyboard.press('v');
  await page.waitForSelector(`${look} >> text=Add Ctrl, Alt, Shift or Win`);
  await page.keyboard.press('Control+Alt+V');
  await page.waitForSelector('.toast.err >> text=Ctrl+Alt+V is already used by “Show or hide Ardun”');
  assert.equal((await api('GetSettings')).hotkeys.look, 'Ctrl+Alt+J');

  await page.click(look);
  await page.keyboard.press('Backspace');
  await page.waitForSelector(`${look} >> text=Not set`);
  assert.equal((await api('GetSettings')).hotkeys.look, '');
  await shot(page, 'shortcuts');

  await page.click('text=Reset to defaults');
  await page.waitForSelector(`${look} >> text=Ctrl+Alt+L`);

  // Switched off, no shortcut can be recorded.
  await page.click('.set-card button[role=switch][aria-label="Keyboard shortcuts"]');
  await page.waitForFunction(() => [...document.querySelectorAll('button.combo-btn')].every((x) => x.disabled));
  assert.equal((await api('GetSettings')).hotkeysOn, false);
  await page.click('.set-card button[role=switch][aria-label="Keyboard shortcuts"]');
  await page.waitForFunction(() => [...document.querySelectorAll('button.combo-btn')].every((x) => !x.disabled));

  // An armed capture is released when the user moves to another tab: typing reaches the field.
  await page.click(look);
  await page.click('.settings-page .tabs button[data-tab="general"]');
  await page.fill('input[aria-label="Your name"]', '');
  await page.type('input[aria-label="Your name"]', 'Kit');
  assert.equal(await page.inputValue('input[aria-label="Your name"]'), 'Kit');
  assert.equal((await api('GetSettings')).hotkeys.look, 'Ctrl+Alt+L');
});

test('provider cards: a wrong key is shown as not working, the right one connects, a model choice is saved', { ...opts, skip: SKIP || (!KEYED && 'ARDUN_FAKE_KEYED_URL is not set') }, async () => {
  const { page } = b;
  await api('ConfigureProvider', 'deepseek', { enabled: true, baseUrl: KEYED, defaultModel: 'fake-model' });
  try {
    await openSettings(page, 'models');
    const card = page.locator('.prov-card[data-provider="deepseek"]');
    await card.locator('button >> text=Add key').click();
    await page.waitForSelector('.dialog >> text=Connect DeepSeek');
    await page.click('.dialog button >> text=Connect');
    await page.waitForSelector('.dialog .tag >> text=Paste a key first');
    await page.fill('.dialog input[type=password]', '   ');
    await page.click('.dialog button >> text=Connect');
    await page.waitForSelector('.dialog .tag >> text=Paste a key first');

    await page.fill('.dialog input[type=password]', 'sk-e2e-wrong-key');
    await page.click('.dialog button >> text=Connect');
    await page.waitForSelector('.dialog .bad >> text=Not working DeepSeek rejected the API key.');
    await shot(page, 'key-refused');

    await page.fill('.dialog input[type=password]', GOOD_KEY);
    await page.click('.dialog button >> text=Connect');
    await page.waitForSelector('.toast >> text=DeepSeek connected');
    await page.waitForSelector('.dialog', { state: 'detached' });
    await card.locator('.tag >> text=Connected').waitFor();
    const choice = card.locator('select.prov-model');
    await choice.selectOption('fake-model-mini');
    await card.locator('.prov-line >> text=Using fake-model-mini').waitFor();
    const entry = (await api('GetSettings')).providers.deepseek;
    assert.equal(entry.defaultModel, 'fake-model-mini');
    assert.equal(entry.enabled, true);

    await card.locator('button[aria-label="Remove key"]').click();
    await page.click('.dialog button >> text=Remove');
    await card.locator('.tag >> text=Not connected').waitFor();
    assert.equal((await api('Providers')).find((p) => p.id === 'deepseek').hasKey, false);
  } finally {
    if (await page.locator('.dialog').count()) await page.keyboard.press('Escape');
    await api('SetProviderKey', 'deepseek', '').catch(() => {});
    await api('ConfigureProvider', 'deepseek', {});
  }
});

test('provider cards: Ollama is checked, offers picture models and shows an install’s progress', { ...opts, skip: SKIP || (!OLLAMA && 'ARDUN_FAKE_OLLAMA_URL is not set') }, async () => {
  const { page } = b;
  await api('ConfigureProvider', 'ollama', { enabled: true, baseUrl: OLLAMA, defaultModel: 'fake-model' });
  try {
    await openSettings(page, 'models');
    const card = page.locator('.prov-card[data-provider="ollama"]');
    await card.locator('button >> text=Check').click();
    await page.waitForSelector('.toast >> text=Ollama is working');
    await card.locator('.tag >> text=Connected').waitFor();
    await card.locator('text=No model here can see pictures yet. Install a free one:').waitFor();
    assert.deepEqual(await card.locator('.prov-vision .chip').allTextContents(), ['+ moondream', '+ llava:7b', '+ gemma3:4b']);

    await card.locator('.prov-vision .chip >> text=moondream').click();
    await card.locator('.prov-vision .chip .pull-pct >> text=/\\d+%/').waitFor({ timeout: 20000 });
    await shot(page, 'ollama-pull');
    await page.waitForSelector('.toast >> text=moondream is ready — Ardun can see pictures now', { timeout: 30000 });
    // The cards are drawn again after an install; a choice made on the old card would be lost
    // with it. The fake never lists what it pulled, so the new card offers moondream again.
    await card.locator('.prov-vision .chip >> text="+ moondream"').waitFor();

    await card.locator('select.prov-model').selectOption('fake-model-mini');
    await card.locator('.prov-line >> text=Using fake-model-mini').waitFor();
    assert.equal((await api('GetSettings')).providers.ollama.defaultModel, 'fake-model-mini');
  } finally {
    await api('ConfigureProvider', 'ollama', {});
  }
});

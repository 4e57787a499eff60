// The accessibility check of every page in Chromium against the development server: axe-core's
// WCAG 2.1 A and AA rules, contrast included, over each page of the frame and each of its tabs,
// at 1280 × 800 and, for the chat, at 900 × 600 too, in the light theme (the default) and the
// dark one. A serious or critical finding fails the
// test with the rule and the elements it names. (The wizard and the lock screen are checked in
// main.test.mjs, where the fresh data folder shows them.)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP, accessFindings, api, launchMain, openMain, setUpDone } from './helper.mjs';

const PIN = process.env.ARDUN_E2E_PIN ?? '2468';
const opts = { skip: SKIP, timeout: 300000 };
const PAGES = ['chat', 'voice', 'create', 'bees', 'focus', 'automations', 'coding', 'hub', 'memory', 'library',
  'integrations', 'security', 'settings', 'advanced', 'graph'];
let b;
let theme = '';

before(async () => {
  if (SKIP) return;
  theme = (await setUpDone()).theme;
  if ((await api('Init')).locked) await api('Unlock', PIN);
  b = await launchMain();
});
after(async () => {
  await b?.close();
  if (theme) await api('UpdateSettings', { theme });
});

const go = (page, id) => page.evaluate((d) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: d })), id);
// Lets a page's first calls answer and its first paint settle.
const settle = (page) => page.waitForLoadState('networkidle').catch(() => {}).then(() => page.waitForTimeout(150));

for (const shown of ['light', 'dark']) {
  test(`every page and every tab meets WCAG 2.1 AA in the ${shown} theme: no serious or critical axe finding`, opts, async () => {
    const { page } = b;
    await api('UpdateSettings', { theme: shown });
    await openMain(page);
    await page.waitForSelector(`html[data-theme="${shown}"] #tb`, { timeout: 20000 });
    const found = [];
    const check = async (where) => {
      for (const f of await accessFindings(page)) found.push(`${where}: ${f}`);
    };
    await page.setViewportSize({ width: 900, height: 600 });
    await go(page, 'chat');
    await settle(page);
    await check('chat at 900×600');
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const id of PAGES) {
      await go(page, id);
      await settle(page);
      await check(id);
      const tabs = await page.locator('#main .tabs button').allTextContents();
      for (let i = 1; i < tabs.length; i++) {
        await page.locator('#main .tabs button').nth(i).click();
        await settle(page);
        await check(`${id} → ${tabs[i].trim()}`);
      }
    }
    assert.deepEqual(found, []);
  });
}

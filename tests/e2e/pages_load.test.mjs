// What the main page loads, in Chromium against the development server: the first screen
// fetches the runtime, the kit and the chat's own modules and no other page's; a page's modules
// arrive at its first visit; a page whose modules arrive after the user has moved on is not put
// over the newer page, and one whose modules fail to load says so and can be tried again.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP, launch, openMain, setUpDone } from './helper.mjs';

const opts = { skip: SKIP, timeout: 120000 };
let b;
const fetched = [];

before(async () => {
  if (SKIP) return;
  await setUpDone();
  b = await launch();
  b.page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.startsWith('/js/')) fetched.push(path);
  });
  await openMain(b.page);
  await b.page.waitForSelector('.bar textarea');
});
after(async () => {
  await b?.close();
});

const go = (id) => b.page.evaluate((d) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: d })), id);
const areas = () => [...new Set(fetched.filter((p) => p.startsWith('/js/pages/')).map((p) => p.split('/')[3]))].sort();
const heading = () => b.page.locator('.page-head h2').textContent();

test('the first screen loads no page but the chat and what the chat shows', opts, async () => {
  assert.deepEqual(areas(), ['chat', 'palette', 'providers']);
  await go('memory');
  await b.page.waitForSelector('.page-head h2');
  assert.ok(fetched.includes('/js/pages/memory/memory.js'), fetched.join('\n'));
  assert.ok(!areas().includes('settings'));
  // The Settings page brings the tabs other features plug into it.
  await go('settings');
  await b.page.waitForSelector('[role=tab] >> text=Voice');
  assert.ok(fetched.includes('/js/pages/settings/settings_voice.js'));
  await go('chat');
  await b.page.waitForSelector('.bar textarea');
});

test('a page whose modules arrive late is not shown over a later page', opts, async () => {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await b.page.route('**/js/pages/graph/graph.js', async (route) => {
    await held;
    await route.continue();
  });
  await go('graph');
  await go('memory');
  await b.page.waitForSelector('.page-head h2');
  const memory = await heading();
  release();
  await b.page.waitForResponse('**/js/pages/graph/graph.js');
  // Give the late module time to run; the Memory page must stay.
  await b.page.waitForTimeout(300);
  assert.equal(await heading(), memory);
  assert.equal(await b.page.locator('.page-head h2').count(), 1);
  await b.page.unroute('**/js/pages/graph/graph.js');
});

test('a page whose modules fail to load says so and opens at the next try', opts, async () => {
  await b.page.route('**/js/pages/focus/focus.js', (route) => route.abort());
  await go('focus');
  const failed = b.page.locator('#main [role=alert]');
  await failed.waitFor();
  assert.match(await failed.textContent(), /could not be opened/);
  await b.page.unroute('**/js/pages/focus/focus.js');
  await failed.locator('button', { hasText: 'Try again' }).click();
  await failed.waitFor({ state: 'detached' });
  await b.page.waitForSelector('.page-head h2');
  assert.equal(await failed.count(), 0);
});

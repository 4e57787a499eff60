// The main frame at the sizes people use, in Chromium against the development server: the
// conversation keeps most of the height from the window's minimum up (the character shrinks,
// the side panels fold), dialogs keep their buttons in view, a finished reply's tags stay in
// sight, Escape closes the History popover, and outside text keeps its own direction.
// ARDUN_E2E_SHOTS names a folder for pictures of every page at 900 × 600 and 1280 × 800.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP, api, launchMain, send, setUpDone } from './helper.mjs';

const SHOTS = process.env.ARDUN_E2E_SHOTS;
const PIN = process.env.ARDUN_E2E_PIN ?? '2468';
const opts = { skip: SKIP, timeout: 120000 };
// The pages of the sidebar, and the developer build's knowledge graph.
const PAGES = ['chat', 'voice', 'create', 'bees', 'focus', 'automations', 'coding', 'hub', 'memory', 'library',
  'integrations', 'security', 'settings', 'advanced', 'graph'];
let b;

before(async () => {
  if (SKIP) return;
  await setUpDone();
  if ((await api('Init')).locked) await api('Unlock', PIN);
  b = await launchMain();
});
after(async () => {
  await b?.close();
});

const go = (page, id) => page.evaluate((d) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: d })), id);

// Where the chat page's parts are, in CSS pixels.
function chatGeometry(page) {
  return page.evaluate(() => {
    const box = (sel) => {
      const el = document.querySelector(sel);
      if (!el || el.offsetParent === null) return null;
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height, width: r.width };
    };
    const input = document.querySelector('.bar textarea');
    // How tall the empty box must be to show its whole placeholder.
    const saved = input.value;
    input.value = input.placeholder;
    const needed = input.scrollHeight;
    input.value = saved;
    return {
      win: { width: innerWidth, height: innerHeight },
      chat: box('.chat'), msgs: box('.msgs'), hero: box('.hero-ardun'), right: box('#right'),
      sidebar: box('#sb'), account: box('#sb .account'), input: box('.bar textarea'), inputNeeds: needed,
      labels: [...document.querySelectorAll('.nav-item > span:not(.badge)')].filter((s) => s.offsetParent !== null).length,
    };
  });
}

test('the conversation gets most of the height at every size; the character shrinks and the panels fold', opts, async () => {
  const { page } = b;
  await go(page, 'chat');
  await page.waitForSelector('.chat .msgs');
  // The window's minimum, the two sizes people try first, and a large window.
  for (const [width, height] of [[900, 600], [1080, 680], [1280, 800], [1440, 900], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    // The page follows a resize from its resize observers, which run with the next frame.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // The character is sized on the next frame after the resize; the checks below say by how
    // much it is off when it never is.
    await page.waitForFunction(() => {
      const hero = document.querySelector('.hero-ardun');
      return !hero || hero.offsetParent === null || hero.offsetHeight <= 0.2 * document.querySelector('.chat').clientHeight;
    }, null, { timeout: 3000 }).catch(() => {});
    const g = await chatGeometry(page);
    const at = `${width}×${height}`;
    assert.ok(g.msgs.height >= 0.55 * g.chat.height, `${at}: the conversation is ${g.msgs.height} of the chat page's ${g.chat.height} px`);
    assert.ok(g.msgs.height >= 0.45 * height, `${at}: the conversation is ${g.msgs.height} of the window's ${height} px`);
    if (g.hero) assert.ok(g.hero.height <= 0.2 * g.chat.height, `${at}: the character is ${g.hero.height} px tall`);
    // The whole placeholder shows and the account button at the sidebar's foot is in view.
    assert.ok(g.input.height + 1 >= Math.min(160, g.inputNeeds), `${at}: the message box is ${g.input.height} px, its hint needs ${g.inputNeeds}`);
    assert.ok(g.account && g.account.bottom <= height, `${at}: the account button ends at ${g.account?.bottom}`);
    // The right panel shows beside the chat only where there is room; the sidebar keeps its
    // labels down to 1000 px and its icons below.
    assert.equal(Boolean(g.right), width >= 1200, `${at}: the right panel`);
    assert.equal(g.labels > 0, width >= 1000, `${at}: the sidebar's labels`);
    assert.ok(g.sidebar.width <= (width >= 1000 ? 210 : 64), `${at}: the sidebar is ${g.sidebar.width} px wide`);
  }
  // Where it is folded, the Status button opens the right panel over the chat and closes it.
  await page.setViewportSize({ width: 900, height: 600 });
  const toggle = page.locator('.panel-toggle');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await toggle.click();
  await page.waitForSelector('#right .card', { state: 'visible' });
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await toggle.click();
  await page.waitForSelector('#right', { state: 'hidden' });
});

test('a finished reply keeps its tags in sight above the composer', opts, async () => {
  const { page } = b;
  await page.setViewportSize({ width: 900, height: 600 });
  await go(page, 'chat');
  await page.waitForSelector('.chat .msgs');
  for (let i = 0; i < 3; i++) {
    await send(page, `Message ${i}: please answer with a few lines of text so the conversation fills the window`);
    await page.waitForSelector('.bar .send', { timeout: 60000 });
  }
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.bot .meta')].pop()?.childElementCount > 0);
  const seen = await page.evaluate(() => {
    const list = document.querySelector('.msgs').getBoundingClientRect();
    const last = [...document.querySelectorAll('.msg.bot')].pop();
    const meta = last.querySelector('.meta').getBoundingClientRect();
    const chips = document.querySelector('.composer .chips').getBoundingClientRect();
    return { listBottom: list.bottom, metaBottom: meta.bottom, chipsTop: chips.top };
  });
  assert.ok(seen.metaBottom <= seen.listBottom + 0.5, `the reply's tags end at ${seen.metaBottom}, the conversation at ${seen.listBottom}`);
  assert.ok(seen.metaBottom <= seen.chipsTop, `the reply's tags end at ${seen.metaBottom}, under the tool chips at ${seen.chipsTop}`);
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/fit-chat-reply-900x600.png` });
});

test('Escape closes the History popover and gives the keyboard back to the message box', opts, async () => {
  const { page } = b;
  await page.setViewportSize({ width: 1280, height: 800 });
  await go(page, 'chat');
  await page.click('.chat-top >> text=History');
  await page.waitForSelector('.popover input[type=search]:focus');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.popover', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement?.matches('.bar textarea')), true);
});

test('dialogs keep their buttons in view at 800 px and less', opts, async () => {
  const { page } = b;
  for (const [width, height] of [[1280, 800], [900, 600]]) {
    await page.setViewportSize({ width, height });
    await go(page, 'settings');
    await page.click('.tabs button:has-text("Voice & listening")');
    await page.click('button:has-text("Create a voice")');
    await page.waitForSelector('.dialog >> text=Save & use');
    const r = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const buttons = [...document.querySelectorAll('.dialog .dialog-actions button')].map(box);
      return { buttons: buttons.map((x) => [x.top, x.bottom]), height: innerHeight };
    });
    for (const [top, bottom] of r.buttons) assert.ok(top >= 0 && bottom <= r.height, `${width}×${height}: a button at ${top}–${bottom}`);
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/fit-create-voice-${width}x${height}.png` });
    await page.click('.dialog button:has-text("Cancel")');
    await page.waitForSelector('.dialog', { state: 'detached' });
  }
});

test('outside text keeps its direction: messages isolate, overrides and file names show their controls', opts, async () => {
  const { page } = b;
  await page.setViewportSize({ width: 1280, height: 800 });
  await go(page, 'chat');
  await page.waitForSelector('.chat .msgs');
  await page.click('.chat-top >> text=New');
  // The echoing model repeats this: an override in prose and in a code span, and a Hebrew line.
  await send(page, 'Open \u202Egnp.exe or `\u202Efdp.exe` please\n\nשלום עולם, זו שורה בעברית');
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  const r = await page.evaluate(() => {
    const bot = [...document.querySelectorAll('.msg.bot .bubble')].pop();
    const user = [...document.querySelectorAll('.msg.user .bubble')].pop();
    const hebrew = [...bot.querySelectorAll('p')].find((p) => /[\u0590-\u05FF]/.test(p.textContent));
    return {
      botText: bot.textContent, userText: user.textContent, code: bot.querySelector('code')?.textContent,
      dirs: [bot.getAttribute('dir'), user.getAttribute('dir')],
      bidi: [getComputedStyle(bot).unicodeBidi, getComputedStyle(user).unicodeBidi],
      hebrewDir: hebrew ? getComputedStyle(hebrew).direction : '',
    };
  });
  assert.deepEqual(r.dirs, ['auto', 'auto']);
  assert.deepEqual(r.bidi, ['isolate', 'isolate']);
  assert.equal(r.code, '[U+202E]fdp.exe');
  assert.match(r.botText, /Open \[U\+202E\]gnp\.exe/);
  assert.match(r.userText, /Open \[U\+202E\]gnp\.exe/);
  assert.ok(!r.botText.includes('\u202E') && !r.userText.includes('\u202E'), 'no override is left to reorder a message');
  assert.equal(r.hebrewDir, 'rtl', 'the Hebrew paragraph is laid out right to left');
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/fit-bidi-1280x800.png` });
});

test('the knowledge graph does not say nothing was learned under its concept count', opts, async () => {
  const { page } = b;
  await page.setViewportSize({ width: 1280, height: 800 });
  await go(page, 'graph');
  await page.waitForSelector('.graph-canvas');
  await page.waitForSelector('.item-list > *');
  const { concepts, list } = await page.evaluate(() => ({
    concepts: Number(document.querySelectorAll('.stats-row .stat b')[1]?.textContent.replace(/\D/g, '') || 0),
    list: document.querySelector('.item-list').textContent,
  }));
  if (concepts > 0 && /No knowledge items/.test(list)) assert.match(list, new RegExp(`${concepts} concepts?`));
  if (concepts > 0) assert.doesNotMatch(list, /Nothing learned yet/);
});

test('pictures of every page at 900 × 600 and 1280 × 800', { ...opts, skip: SKIP || (SHOTS ? false : 'ARDUN_E2E_SHOTS is not set') }, async () => {
  const { page } = b;
  for (const [width, height] of [[900, 600], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    for (const id of PAGES) {
      await go(page, id);
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${SHOTS}/page-${id}-${width}x${height}.png` });
    }
  }
});

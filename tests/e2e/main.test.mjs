// The main page in Chromium against the development server: first run, lock screen, chat
// streaming, stop, approvals, history and the event-table toasts. The server must start on a
// fresh data folder with the fake model provider connected; the tests run in this order and
// build on each other's state (setup done, then a PIN, then conversations).
// The fake provider is expected to stream its reply in several pieces, to echo hostile text
// given in the prompt, and to call a risky tool when the prompt holds TOOL_PROMPT.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { BASE, SKIP, accessFindings, api, hasMethod, launch, openMain, send } from './helper.mjs';

const TOOL_PROMPT = process.env.ARDUN_DEV_TOOL_PROMPT ?? 'write the file notes.txt';
const PIN = '2468';
let b;

before(async () => {
  if (!SKIP) b = await launch();
});
after(async () => {
  await b?.close();
});

const opts = { skip: SKIP, timeout: 120000 };

test('a fresh data folder gives the wizard, then the main frame', opts, async () => {
  const { page } = b;
  await openMain(page);
  await page.waitForSelector('text=Hi, I’m Ardun');
  assert.deepEqual(await accessFindings(page), [], 'the wizard meets WCAG 2.1 AA');
  // The window can be closed from the wizard without the keyboard.
  assert.equal(await page.locator('.gate .wb.close[aria-label="Close"]').count(), 1);
  await page.fill('input[placeholder="Your name"]', 'Mira<');
  await page.click('text=Continue');
  await page.waitForSelector('.toast.err >> text=Names cannot contain < > or `');
  await page.fill('input[placeholder="Your name"]', 'Mira');
  await page.fill('input[placeholder="Ardun"]', '');
  // Enter in a name field goes on, as Continue does.
  await page.press('input[placeholder="Ardun"]', 'Enter');
  await page.click('.theme-chip >> text=Dark');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.click('text=Continue');
  await page.click('text=Continue');
  // The last step lists some forty provider buttons: Finish comes before them for the keyboard.
  await page.waitForSelector('.prov-card');
  assert.deepEqual(await accessFindings(page), [], 'the wizard\'s last step meets WCAG 2.1 AA');
  await page.evaluate(() => document.activeElement?.blur());
  let presses = 0;
  while (!(await page.evaluate(() => document.activeElement?.textContent === 'Finish setup')) && presses < 8) {
    await page.keyboard.press('Tab');
    presses++;
  }
  assert.ok(presses < 8, 'Finish setup is reached within a few presses of Tab');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#tb', { timeout: 20000 });
  await page.waitForSelector('.nav-item.on >> text=Chat');
  const settings = await api('GetSettings');
  assert.equal(settings.setupDone, true);
  assert.equal(settings.assistantName, 'Ardun');
  assert.equal(settings.userName, 'Mira');
});

test('with a PIN set a reload gives the lock screen; a wrong PIN shows the error', opts, async () => {
  const { page } = b;
  await api('SetPIN', '', PIN);
  await api('Lock');
  await page.reload();
  await page.waitForSelector('text=Ardun is locked');
  assert.deepEqual(await accessFindings(page), [], 'the lock screen meets WCAG 2.1 AA');
  assert.equal(await page.locator('.gate .wb.close[aria-label="Close"]').count(), 1);
  await page.fill('input[type=password]', '0000');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.gate-error >> text=wrong PIN');
  assert.equal(await page.inputValue('input[type=password]'), '');
  await page.fill('input[type=password]', PIN);
  await page.click('button:has-text("Unlock")');
  await page.waitForSelector('#tb', { timeout: 20000 });
});

test('a streamed reply renders progressively and hostile text stays text', opts, async () => {
  const { page } = b;
  await page.evaluate(() => {
    window.__seen = [];
    const list = document.querySelector('.msgs');
    new MutationObserver(() => {
      const last = [...list.querySelectorAll('.msg.bot .bubble')].pop();
      if (last) window.__seen.push(last.textContent);
    }).observe(list, { subtree: true, childList: true, characterData: true });
  });
  await send(page, 'Please repeat exactly: <img src=x onerror="window.__pwned=1"> [go](javascript:window.__pwned=2) and a long tail of words so that it streams in pieces');
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  // ARDUN_E2E_SHOTS names a folder for a picture of the page with the reply.
  const shots = process.env.ARDUN_E2E_SHOTS;
  if (shots) await page.screenshot({ path: `${shots}/main-streamed-reply.png` });
  const seen = await page.evaluate(() => window.__seen.filter(Boolean));
  assert.ok(new Set(seen).size >= 2, 'the reply grew in more than one paint');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('.msgs img').count(), 0);
  assert.equal(await page.locator('.msgs a[href^="javascript"]').count(), 0);
});

test('stop leaves "(stopped)" or the partial text, and a stale "done" is ignored', opts, async () => {
  const { page } = b;
  await send(page, 'Write a long story about a lighthouse keeper, at least twenty paragraphs.');
  await page.waitForSelector('.bar .stop');
  await page.click('.bar .stop');
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  // The reply's "brain:done" comes on the event stream, which may be read after the
  // answer to Send that ended the busy state.
  await page.waitForFunction(lastBubbleHas, '', { timeout: 20000 });
  const last = await page.locator('.msg.bot .bubble').last().textContent();
  // The fake's whole story (80 words, streamed over about five seconds) says "Once" seven times.
  assert.ok(last === '(stopped)' || (last.match(/Once/g) ?? []).length < 7, 'the story was cut short');
  // A second request right after: the first one's late end must not end the second's busy state.
  await send(page, 'Write another long story, about a baker.');
  await page.waitForSelector('.bar .stop');
  await send(page, 'Say hi.');
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  // The fake echoes the message: the last reply is the one to "Say hi.".
  await page.waitForFunction(lastBubbleHas, 'Say hi.', { timeout: 20000 });
});

// Whether the last assistant bubble holds `text` (any text when empty).
function lastBubbleHas(text) {
  const last = [...document.querySelectorAll('.msg.bot .bubble')].pop();
  const have = last?.textContent ?? '';
  return text ? have.includes(text) : have.length > 0;
}

test('an approval card answers the tool-calling request', opts, async () => {
  const { page } = b;
  await send(page, TOOL_PROMPT);
  await page.waitForSelector('.approval', { timeout: 60000 });
  await page.click('.approval >> text=Allow once');
  await page.waitForSelector('.approval', { state: 'detached' });
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  await page.waitForSelector('.step .dot.ok');
});

// Why a history step is skipped: the server has no such method yet.
async function missing(method) {
  return (await hasMethod(method)) ? false : `the server has no ${method} method`;
}

async function openHistory(page) {
  if (!(await page.locator('.popover').count())) await page.click('text=History');
  await page.waitForSelector('.popover .conv');
}

test('history: one character shows the list, a search highlights the match', opts, async (t) => {
  const { page } = b;
  await openHistory(page);
  await page.fill('.popover input[type=search]', 'l');
  await page.waitForTimeout(400);
  assert.ok((await page.locator('.popover .conv').count()) > 0, 'one character shows the list');
  const why = await missing('SearchConversations');
  if (why) return t.skip(why);
  await page.fill('.popover input[type=search]', 'lighthouse');
  await page.waitForSelector('.popover .hit b');
  assert.match((await page.locator('.popover .hit b').first().textContent()).toLowerCase(), /lighthouse/);
  await page.fill('.popover input[type=search]', '');
  await page.waitForSelector('.popover .conv');
});

test('history: rename', opts, async () => {
  const { page } = b;
  await openHistory(page);
  await page.locator('.popover .conv').first().locator('[aria-label=Rename]').click();
  await page.fill('.dialog input', 'Renamed chat');
  await page.click('.dialog button >> text="OK"');
  await page.waitForSelector('.popover .conv-title >> text=Renamed chat');
});

test('history: export as Markdown', opts, async (t) => {
  const why = await missing('ExportConversation');
  if (why) return t.skip(why);
  const { page } = b;
  await openHistory(page);
  await page.locator('.popover .conv').first().locator('[aria-label=Export]').click();
  await page.click('.dialog button >> text="Markdown"');
  await page.waitForSelector('.toast >> text=Saved');
});

test('history: revert and delete', opts, async () => {
  const { page } = b;
  // The press on a dialog is outside the popover, which closed it.
  await openHistory(page);
  const [conv] = await api('Conversations');
  const stored = (await api('Messages', conv.id)).filter((m) => m.role === 'user').length;
  assert.ok(stored >= 2);
  await page.locator('.popover .conv').first().locator('.conv-title').click();
  // The list is first emptied and then filled from the stored messages.
  const users = page.locator('.msg.user');
  await page.waitForFunction((n) => document.querySelectorAll('.msg.user').length === n, stored);
  const count = stored;
  const text = await users.last().locator('.bubble').textContent();
  await users.last().locator('[aria-label="More actions"]').click();
  await page.click('.menu >> text=Revert to here');
  await page.click('.dialog button >> text="Revert"');
  await page.waitForSelector('.toast >> text=Reverted — the chat now ends before that message');
  assert.equal(await page.locator('.msg.user').count(), count - 1);
  assert.equal(await page.inputValue('.bar textarea'), text);

  await page.click('text=History');
  await page.waitForSelector('.popover .conv.on');
  const before = await page.locator('.popover .conv').count();
  await page.locator('.popover .conv.on [aria-label=Delete]').click();
  await page.click('.dialog button >> text="Delete"');
  await page.waitForFunction((n) => document.querySelectorAll('.popover .conv').length === n - 1 || document.querySelector('.popover .empty'), before);
  await page.waitForSelector('.welcome');
});

test('a due reminder shows its toast', opts, async () => {
  const { page } = b;
  // The scheduler looks for due reminders every 10 seconds.
  await api('RemindersAdd', 'Stretch your legs', process.env.ARDUN_DEV_REMINDER_WHEN ?? 'in 5 seconds');
  // A proactive suggestion may quote the same reminder in a toast of its own: the one looked
  // for is the toast titled "Reminder".
  await page.waitForSelector('.toast:has(.toast-title:text-is("Reminder")) >> text=Stretch your legs', { timeout: 60000 });
});

test('the base URL is the development server', { skip: SKIP }, () => {
  assert.match(BASE, /^http:\/\/(127\.0\.0\.1|localhost)[:/]/);
});

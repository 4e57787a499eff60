// Words a person can act on, in Chromium against the development server: forms refuse their
// empty required fields before anything is sent, nothing reports success for what did not
// happen, a denied tool reads as a sentence, a local server is told to start at its address,
// and Google sign-in without a client says where the client goes. Every call reaches the real
// back end except the one start-up record that plays "no Google client yet". Each test leaves
// settings, providers and records as it found them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SKIP, api, launchMain, recordCalls, send, setUpDone } from './helper.mjs';

const SHOTS = process.env.ARDUN_E2E_SHOTS;
const KEYED = process.env.ARDUN_FAKE_KEYED_URL ?? '';
const TOOL_PROMPT = process.env.ARDUN_DEV_TOOL_PROMPT ?? 'write the file notes.txt';
const opts = { skip: SKIP, timeout: 120000 };
let b;
let page;

async function shot(name) {
  if (!SHOTS) return;
  for (const [w, h] of [[1280, 800], [900, 600]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.screenshot({ path: path.join(SHOTS, `words-${name}-${w}x${h}.png`) });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

before(async () => {
  if (SKIP) return;
  await setUpDone();
  b = await launchMain();
  page = b.page;
});

after(async () => {
  if (b) {
    assert.deepEqual(b.errors, []);
    await b.close();
  }
});

async function goTo(id) {
  await page.evaluate((id) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: id })), id);
}

const clearToasts = () => page.evaluate(() => document.getElementById('toasts')?.replaceChildren());
const toasts = () => page.locator('.toast .toast-msg').allTextContents();

// Waits for an error toast with exactly `text`; a miss names the toasts that did show.
async function errorToast(text) {
  try {
    await page.locator('.toast.err .toast-msg', { hasText: text }).first().waitFor({ timeout: 10000 });
  } catch (err) {
    throw new Error(`no error toast "${text}" (showing: ${JSON.stringify(await toasts())}): ${err.message}`);
  }
}

test('empty required fields are refused before sending, with the field named', opts, async () => {
  // Hub: the Telegram token, a contact's name, a message.
  const configure = await recordCalls(page, 'HubConfigure');
  const addContact = await recordCalls(page, 'HubAddContact');
  await goTo('hub');
  await page.click('.hub-page [data-tab="channels"]');
  await page.locator('.pair-code').filter({ hasText: /^Send \d{6}/ }).waitFor();
  const badge = await page.locator('.channel-telegram .channel-badge').textContent();
  await page.getByRole('button', { name: 'Save & connect' }).click();
  await errorToast('Fill in the bot token from @BotFather first.');
  await page.locator('.channel-whatsapp').getByRole('button', { name: 'Save' }).click();
  await errorToast('Fill in the access token first.');
  assert.deepEqual(configure, []);
  assert.equal(await page.locator('.channel-telegram .channel-badge').textContent(), badge);
  assert.ok(!(await toasts()).some((t) => /connected|saved/i.test(t)), JSON.stringify(await toasts()));
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Access token');
  await shot('hub-empty-token');
  await clearToasts();

  await page.click('.hub-page [data-tab="contacts"]');
  await page.locator('.hub-add').getByRole('button', { name: 'Add' }).click();
  await errorToast('Fill in a name first.');
  await page.locator('.hub-add').getByLabel('Name').fill('Dee');
  await page.locator('.hub-add').getByRole('button', { name: 'Add' }).click();
  await errorToast('Fill in the address first.');
  assert.deepEqual(addContact, []);
  assert.equal(await page.locator('.hub-contact', { hasText: 'Dee' }).count(), 0);
  await clearToasts();

  // Reminders: what and when.
  const remind = await recordCalls(page, 'RemindersAdd');
  await goTo('library');
  await page.click('[data-tab="reminders"]');
  await page.getByLabel('Remind me to').first().waitFor();
  await page.getByRole('button', { name: 'Add reminder' }).click();
  await errorToast('Fill in what to be reminded of first.');
  assert.deepEqual(remind, []);
  await clearToasts();

  // A new background helper: its name is required (the placeholder shows it is an example).
  const save = await recordCalls(page, 'BeeSave');
  await goTo('bees');
  await page.getByRole('button', { name: 'New Rero-Dod' }).click();
  const dialog = page.locator('.dialog');
  await dialog.waitFor();
  assert.match(await dialog.getByLabel('Name').getAttribute('placeholder'), /^For example: /);
  await dialog.getByRole('button', { name: 'Create' }).click();
  await errorToast('Fill in a name first.');
  await dialog.waitFor(); // the dialog stays open with what was typed
  assert.deepEqual(save, []);
  await shot('bee-empty-name');
  await page.keyboard.press('Escape');
  await clearToasts();
});

// The publishable key the fake hosted project accepts (FakeHostedProject::kKey), which the
// account tests leave stored.
const ACCOUNT_KEY = 'sb_publishable_TestKeyOfTheLoopbackFakeXyz01';

test('Account: "Save key" with an empty key sends nothing and never says connected', opts, async (t) => {
  // The key view shows only while no key is stored: take the one the account tests left.
  const had = Boolean((await api('CloudStatus'))?.configured);
  if (had) await api('CloudSetKey', '');
  t.after(async () => {
    if (had) await api('CloudSetKey', ACCOUNT_KEY);
  });
  const setKey = await recordCalls(page, 'CloudSetKey');
  await goTo('settings');
  await page.click('.settings-page [data-tab="account"]');
  await page.locator('text=Not set up').waitFor();
  await page.getByRole('button', { name: 'Save key' }).click();
  await errorToast('Fill in the account service key first.');
  assert.deepEqual(setKey, []);
  assert.ok(!(await toasts()).some((t) => /connected/i.test(t)));
  await page.locator('text=Not set up').waitFor();
  await shot('account-empty-key');
  await clearToasts();
});

test('a failing chosen model shows beside the reply with the model that answered; no toast covers the composer', { ...opts, skip: SKIP || (!KEYED && 'ARDUN_FAKE_KEYED_URL is not set') }, async () => {
  const router = (await api('GetSettings')).router;
  await api('SetProviderKey', 'deepseek', 'sk-e2e-wrong-key');
  await api('ConfigureProvider', 'deepseek', { enabled: true, baseUrl: KEYED, defaultModel: 'fake-model' });
  await api('UpdateSettings', { router: { ...router, strategy: 'fixed', provider: 'deepseek', model: 'fake-model', allowCloud: true } });
  try {
    await goTo('chat');
    await page.waitForSelector('.bar textarea');
    await send(page, 'which model answers me');
    const reply = page.locator('.msg.bot').last();
    await reply.locator('.reply-note.route').waitFor({ timeout: 30000 });
    await page.waitForSelector('.bar .send', { timeout: 60000 });
    assert.deepEqual(await reply.locator('.reply-note').allTextContents(), [
      'DeepSeek rejected the API key. Check it in Settings → AI models.',
      'Answered by LM Studio · fake-model instead of DeepSeek · fake-model.',
    ]);
    assert.match(await reply.locator('.bubble').textContent(), /which model answers me/);
    assert.deepEqual(await page.locator('.toast.err').count(), 0, 'the model problem is in the conversation, not a toast');

    // A toast shown over the chat sits above the composer, at both window sizes.
    for (const [w, h] of [[1280, 800], [900, 600]]) {
      await page.setViewportSize({ width: w, height: h });
      await reply.locator('.meta button', { hasText: 'Copy' }).click();
      await page.locator('.toast', { hasText: 'Copied' }).last().waitFor();
      const overlap = await page.evaluate(() => {
        const c = document.querySelector('.composer').getBoundingClientRect();
        return [...document.querySelectorAll('.toast')].some((t) => {
          const r = t.getBoundingClientRect();
          return r.left < c.right && r.right > c.left && r.top < c.bottom && r.bottom > c.top;
        });
      });
      assert.equal(overlap, false, `a toast covers the composer at ${w}×${h}`);
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `words-chat-fallback-${w}x${h}.png`) });
      await clearToasts();
    }
    await page.setViewportSize({ width: 1440, height: 900 });
  } finally {
    await api('UpdateSettings', { router });
    await api('SetProviderKey', 'deepseek', '').catch(() => {});
    await api('ConfigureProvider', 'deepseek', {});
  }
});

test('a tool the user denies reads as a sentence in its step row, not a code', opts, async () => {
  await goTo('chat');
  await page.waitForSelector('.bar textarea');
  await send(page, TOOL_PROMPT);
  await page.waitForSelector('.approval', { timeout: 60000 });
  await page.click('.approval >> text=Deny');
  await page.locator('.step', { hasText: 'You said no, so fs.write didn’t run.' }).waitFor({ timeout: 30000 });
  await page.waitForSelector('.bar .send', { timeout: 60000 });
  const steps = await page.locator('.step').allTextContents();
  assert.ok(!steps.some((t) => /security:|user_denied/.test(t)), JSON.stringify(steps));
  await shot('tool-denied');
});

test('Check on a local server that is not running says to start it at its address', opts, async () => {
  const before = (await api('GetSettings')).providers?.ollama ?? {};
  await api('ConfigureProvider', 'ollama', { enabled: true, baseUrl: 'http://127.0.0.1:1', defaultModel: 'llama3.2' });
  try {
    await goTo('settings');
    await page.click('.settings-page [data-tab="models"]');
    const card = page.locator('.prov-card[data-provider="ollama"]');
    await card.locator('button >> text=Check').click();
    await errorToast("Ollama isn't running at http://127.0.0.1:1. Start its server there, then press Check again.");
    const shown = await toasts();
    assert.ok(!shown.some((t) => /Add a key|internet/.test(t)), JSON.stringify(shown));
    await shot('ollama-not-running');
  } finally {
    await api('ConfigureProvider', 'ollama', before);
    await clearToasts();
  }
});

test('Google sign-in without a client ID says so on its own tab and opens nothing', opts, async () => {
  const signIn = await recordCalls(page, 'GoogleSignIn');
  // The start-up record of a program that has no Google client yet.
  await page.route('**/api/Init', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.result = { ...(body.result ?? {}), googleReady: false, user: null };
    await route.fulfill({ response: res, json: body });
  });
  try {
    await goTo('integrations');
    await page.click('.integrations-page [data-tab="google"]');
    await page.locator('.google-card').waitFor();
    await page.getByLabel('OAuth client ID').fill('');
    await page.getByRole('button', { name: 'Sign in with Google' }).click();
    await errorToast('Google sign-in needs your OAuth client ID. Paste it into “OAuth client ID” above, then press Sign in again.');
    const shown = await toasts();
    assert.ok(!shown.some((t) => /browser will open|Settings → Account/.test(t)), JSON.stringify(shown));
    assert.deepEqual(signIn, []);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'OAuth client ID');
    await shot('google-no-client');
  } finally {
    await page.unroute('**/api/Init');
    await clearToasts();
  }
});

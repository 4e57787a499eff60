// The Integrations and Messaging hub pages and the Account and Remote access tabs in Chromium
// against the development server. The online services are the loopback fakes run.sh starts: the
// fake MCP server (started by the connectors saved here), the hosted account project with one
// user, a Telegram bot and the WhatsApp Cloud API. Only the one "failed call" case answers a
// request in the page's network layer; every other call reaches the real back end. The tests
// run in order (connectors, hub, account, remote) and leave no connector, contact or account
// state behind.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SKIP, api, launch, openMain, recordCalls } from './helper.mjs';

const env = process.env;
const ACCOUNT = env.ARDUN_FAKE_ACCOUNT_URL;
// The publishable key the fake hosted project accepts (FakeHostedProject::kKey).
const KEY = 'sb_publishable_TestKeyOfTheLoopbackFakeXyz01';
const EMAIL = env.ARDUN_FAKE_EMAIL;
const PASSWORD = env.ARDUN_FAKE_PASSWORD;
const SHOTS = env.ARDUN_E2E_SHOTS;
const skip = SKIP || (ACCOUNT && env.ARDUN_FAKE_MCP ? false : 'the online service fakes are not running (tests/e2e/run.sh starts them)');
const opts = { skip, timeout: 120000 };

let b; // the browser shared by the tests, in order
let page;

async function shot(name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `web5-${name}.png`) });
}

async function goTo(id) {
  await page.evaluate((id) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: id })), id);
}

// Opens a tab of the Settings page.
async function settingsTab(id) {
  await goTo('settings');
  await page.click(`.settings-page [data-tab="${id}"]`);
}

// Waits for a toast holding the text; a miss names the toasts that did show.
async function waitToast(selector, text, timeout) {
  try {
    await page.locator(selector, { hasText: text }).first().waitFor({ timeout });
  } catch (err) {
    const shown = await page.locator('.toast .toast-msg').allTextContents().catch(() => []);
    throw new Error(`no toast "${text}" (showing: ${JSON.stringify(shown)}): ${err.message}`);
  }
}
const toastText = (text, timeout) => waitToast('.toast:not(.err) .toast-msg', text, timeout);
const errorToast = (text, timeout) => waitToast('.toast.err .toast-msg', text, timeout);
const dialog = (title) => page.locator(`.dialog[aria-label="${title}"]`);

async function until(cond, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The hosted project's REST API as the fake user's other device sees it.
async function otherDevice() {
  const res = await fetch(`${ACCOUNT}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { apikey: KEY, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const session = await res.json();
  assert.ok(session.access_token, 'the fake user signs in');
  const rest = async (method, p, body) => {
    const r = await fetch(`${ACCOUNT}/rest/v1/${p}`, {
      method,
      headers: { apikey: KEY, Authorization: 'Bearer ' + session.access_token, 'Content-Type': 'application/json', Prefer: 'return=representation' },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    assert.ok(r.ok, `${method} ${p}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return { user: session.user, rest };
}

before(async () => {
  if (skip) return;
  const s = await api('GetSettings');
  if (!s.setupDone) await api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
  await api('UpdateSettings', {
    cloudUrl: ACCOUNT, siteUrl: ACCOUNT, traceUrl: ACCOUNT, consentAsked: false, mode: 'act',
    shareDeviceInfo: false, shareLocation: false, shareUsage: false, shareCrash: false,
    remoteEnabled: false, remoteUnattended: false, remoteViewOnly: false,
  });
  await api('CloudSetKey', '');
  b = await launch();
  page = b.page;
  await openMain(page);
});

after(async () => {
  if (skip) return;
  for (const c of (await api('ConnectorsList').catch(() => [])) ?? []) if (String(c.name).startsWith('e2e ')) await api('ConnectorDelete', c.id);
  for (const c of (await api('HubContacts').catch(() => [])) ?? []) await api('HubRemoveContact', c.id).catch(() => {});
  await api('HubConfigure', 'telegram', '', '', '').catch(() => {});
  await api('HubConfigure', 'whatsapp', '', '', '').catch(() => {});
  await api('CloudSignOut').catch(() => {});
  await api('UpdateSettings', { remoteEnabled: false, remoteUnattended: false }).catch(() => {});
  assert.deepEqual(b?.errors ?? [], [], 'no script errors on the page');
  await b?.close();
});

test('connectors: the editor saves config and keeps the secret without showing it; 15 tools show 12 chips and "+3"', opts, async () => {
  await goTo('integrations');
  await page.click('.conn-type[data-type="mcp"]');
  const editor = dialog('New MCP connector');
  await editor.waitFor();
  await editor.getByLabel('Name', { exact: true }).fill('e2e files');
  await editor.getByLabel('Command (stdio)').fill(env.ARDUN_FAKE_MCP);
  await editor.getByLabel('Arguments').fill('--tools 15');
  assert.equal(await editor.getByLabel('Secret').getAttribute('placeholder'), 'Token / API key (optional, encrypted)');
  await editor.getByLabel('Secret').fill('e2e-secret-value-123');
  await editor.getByLabel('Risk level').selectOption('low');
  await shot('connector-editor');
  await editor.getByRole('button', { name: 'Save' }).click();
  await toastText('Connector saved');
  await editor.waitFor({ state: 'detached' });

  const row = page.locator('.conn-item', { hasText: 'e2e files' });
  await row.locator('.conn-more').waitFor();
  assert.equal(await row.locator('.conn-tools .chip').count(), 13);
  assert.equal(await row.locator('.conn-more').textContent(), '+3');
  assert.equal(await row.locator('.conn-status').textContent(), 'ok');
  await shot('connectors');

  // Editing: the stored secret is only announced; an empty field keeps it, the config stays.
  await row.getByRole('button', { name: 'Edit' }).click();
  const again = dialog('Edit MCP connector');
  await again.waitFor();
  assert.equal(await again.getByLabel('Secret').inputValue(), '');
  assert.equal(await again.getByLabel('Secret').getAttribute('placeholder'), '•••••• (saved) — leave empty to keep');
  assert.equal(await again.getByLabel('Arguments').inputValue(), '--tools 15');
  assert.equal(await again.getByLabel('Risk level').inputValue(), 'low');
  await again.getByLabel('Description').fill('Fake tools');
  await again.getByRole('button', { name: 'Save' }).click();
  await again.waitFor({ state: 'detached' });
  await row.locator('text=Fake tools').waitFor();
  const stored = (await api('ConnectorsList')).find((c) => c.name === 'e2e files');
  assert.equal(stored.hasSecret, true, 'the secret was kept');
  assert.deepEqual(stored.config, { transport: 'stdio', command: env.ARDUN_FAKE_MCP, args: '--tools 15', risk: 'low' });
  assert.equal(stored.description, 'Fake tools');
  const html = await page.content();
  assert.ok(!html.includes('e2e-secret-value-123'), 'the secret never comes back into the page');

  // A server that cannot start: saved, enabled, in error.
  await page.click('.conn-type[data-type="mcp"]');
  const broken = dialog('New MCP connector');
  await broken.getByLabel('Name', { exact: true }).fill('e2e broken');
  await broken.getByLabel('Command (stdio)').fill('/nonexistent/ardun-no-such-server');
  await broken.getByRole('button', { name: 'Save' }).click();
  // Saving waits for the server's start to fail, which a busy machine can make slow.
  await errorToast('Saved, but: ', 60000);
  await broken.waitFor({ state: 'detached' });
  const bad = page.locator('.conn-item', { hasText: 'e2e broken' });
  await bad.locator('.conn-status.bad').waitFor();
  assert.ok((await bad.locator('.conn-error').textContent()).length > 0);

  // The All tools tab lists the registry, the connector's tools among them.
  await page.click('.integrations-page [data-tab="tools"]');
  await page.locator('.tool-item').first().waitFor();
  const all = await api('ToolsList');
  assert.equal(await page.locator('.tool-item').count(), all.length);
  assert.match(await page.locator('.tools-count').textContent(), new RegExp(`^${all.length} tools · \\d+ standing permission`));
  await shot('all-tools');

  // Try runs one tool by hand and keeps the dialog open with its output.
  await page.locator('.tool-item', { hasText: 'math.eval' }).getByRole('button', { name: 'Try' }).click();
  const run = dialog('Try math.eval');
  await run.getByLabel('Arguments (JSON object)').fill('{oops');
  await run.getByRole('button', { name: 'Run' }).click();
  await errorToast('Arguments must be a JSON object');
  await run.getByLabel('Arguments (JSON object)').fill('{"expr": "6*7"}');
  await run.getByRole('button', { name: 'Run' }).click();
  await run.locator('.tool-output', { hasText: '42' }).waitFor();
  await run.getByRole('button', { name: 'Close' }).click();
});

test('google: saving a client shows that one is stored and never the secret; signed out offers no backups', opts, async () => {
  await goTo('integrations');
  await page.click('.integrations-page [data-tab="google"]');
  const card = page.locator('.google-card');
  await card.locator('.tag', { hasText: 'signed out' }).waitFor();
  await page.locator('.backups-card', { hasText: 'Sign in with Google to back up to the cloud.' }).waitFor();
  await card.getByLabel('OAuth client ID').fill('not-a-client');
  await card.getByRole('button', { name: 'Save client' }).click();
  await errorToast('client ID should end with');
  await card.getByLabel('OAuth client ID').fill('1234-e2e.apps.googleusercontent.com');
  await card.getByLabel('Client secret').fill('e2e-google-secret');
  await card.getByRole('button', { name: 'Save client' }).click();
  await toastText('Client saved');
  await page.locator('.google-card input[placeholder="•••••• (saved) — paste to replace"]').waitFor();
  assert.equal(await page.locator('.google-card').getByLabel('Client secret').inputValue(), '');
  assert.ok(!(await page.content()).includes('e2e-google-secret'));
  await shot('google');
});

test('hub: the pairing chip changes, channels save, and the inbox sends to the chosen contact', opts, async () => {
  await goTo('hub');
  await page.click('.hub-page [data-tab="channels"]');
  const chip = page.locator('.pair-code');
  await chip.filter({ hasText: /^Send \d{6} to the bot/ }).waitFor();
  const first = await chip.textContent();
  // What is typed but not saved yet stays through a new code, and through the other channel's save.
  const typed = [['Bot token', env.ARDUN_FAKE_BOT_TOKEN], ['Access token', env.ARDUN_FAKE_WA_TOKEN], ['Phone number ID', '1098765432']];
  for (const [label, value] of typed) await page.getByLabel(label).fill(value);
  await page.getByRole('button', { name: 'New pairing code' }).click();
  await until(async () => (await chip.textContent()) !== first, 'a new pairing code');
  assert.match(await chip.textContent(), /^Send \d{6} to the bot \(works for WhatsApp too, 10 minutes\)$/);
  for (const [label, value] of typed) assert.equal(await page.getByLabel(label).inputValue(), value, label);

  await page.getByRole('button', { name: 'Save & connect' }).click();
  await toastText('Telegram connected');
  await until(async () => (await page.getByLabel('Bot token').getAttribute('placeholder')) === '•••••••• (saved)', 'the saved token');
  assert.equal(await page.getByLabel('Access token').inputValue(), env.ARDUN_FAKE_WA_TOKEN);
  assert.equal(await page.getByLabel('Phone number ID').inputValue(), '1098765432');
  await page.locator('.channel-whatsapp').getByRole('button', { name: 'Save' }).click();
  await toastText('WhatsApp saved');
  await page.locator('.channel-whatsapp .channel-badge', { hasText: 'configured' }).waitFor();
  assert.equal(await page.getByLabel('Bot token').inputValue(), '', 'a stored token is not shown again');
  assert.equal(await page.getByLabel('Bot token').getAttribute('placeholder'), '•••••••• (saved)');
  await shot('hub-channels');

  await page.click('.hub-page [data-tab="contacts"]');
  for (const [channel, name, address] of [['telegram', 'Bo', '4242'], ['whatsapp', 'Cy', '+353871234567']]) {
    await page.locator('.hub-add').getByLabel('Channel').selectOption(channel);
    await page.locator('.hub-add').getByLabel('Name').fill(name);
    await page.locator('.hub-add').getByLabel('Address').fill(address);
    await page.locator('.hub-add').getByRole('button', { name: 'Add' }).click();
    await page.locator('.hub-contact', { hasText: name }).waitFor();
  }

  await page.click('.hub-page [data-tab="inbox"]');
  const to = page.locator('.hub-send').getByLabel('Contact');
  await to.selectOption('whatsapp|353871234567');
  await page.locator('.hub-send').getByLabel('Message').fill('Hello Cy from the e2e test');
  await page.locator('.hub-send').getByLabel('Message').press('Enter');
  await toastText('Sent');
  const msg = page.locator('.hub-msg.out', { hasText: 'Hello Cy from the e2e test' });
  await msg.waitFor();
  assert.match(await msg.locator('.muted').textContent(), /^To Cy · whatsapp · /);
  assert.equal(await page.locator('.hub-send').getByLabel('Message').inputValue(), '');
  await shot('hub-inbox');

  // A message logged while another is being typed shows in the list; the draft and the chosen
  // contact stay.
  await page.locator('.hub-send').getByLabel('Message').fill('half-typed reply to Cy');
  await api('HubSend', 'telegram', '4242', 'e2e note sent from elsewhere');
  await page.locator('.hub-msg.out', { hasText: 'e2e note sent from elsewhere' }).waitFor();
  assert.equal(await page.locator('.hub-send').getByLabel('Message').inputValue(), 'half-typed reply to Cy');
  assert.equal(await to.inputValue(), 'whatsapp|353871234567');
});

test('an account picture the source filter refuses shows the placeholder, not an empty image', opts, async () => {
  const refused = 'https://tracker.example/pixel.png';
  const other = await launch();
  try {
    const p = other.page;
    const withUser = (field, user) => async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.result = { ...(body.result ?? {}), [field]: user };
      await route.fulfill({ response: res, json: body });
    };
    // The sidebar with an account picture from the account service.
    await p.route('**/api/CloudStatus', withUser('user', { id: 'u1', name: 'Ana Lee', email: EMAIL, avatar: refused }));
    await openMain(p);
    await p.locator('.account >> text=Signed in').waitFor();
    await p.locator('.account .avatar.blank').waitFor();
    assert.equal(await p.locator('.account img').count(), 0);

    // The Google card with a picture from the sign-in provider.
    await p.route('**/api/Init', withUser('user', { name: 'Ana Lee', email: EMAIL, picture: refused }));
    await openMain(p);
    await p.evaluate(() => document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'integrations' })));
    await p.click('.integrations-page [data-tab="google"]');
    await p.locator('.google-user .avatar.blank').waitFor();
    assert.equal(await p.locator('.google-user img, .account img').count(), 0);
    assert.deepEqual(other.errors, []);
  } finally {
    await other.close();
  }
});

test('account: key view, a failed status call, sign-in with the privacy dialog, and the device row following "Device details"', opts, async () => {
  await settingsTab('account');
  await page.locator('text=Not set up').waitFor();
  await page.getByLabel('Account service key').fill(KEY);
  await page.getByRole('button', { name: 'Save key' }).click();
  await toastText('Account service connected');
  await page.locator('.signin-form').waitFor();
  await shot('account-signin');

  // A status call that fails shows the key view, whatever the account's state.
  await page.route('**/api/CloudStatus', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"result":null,"error":"core busy"}' }));
  await settingsTab('about');
  await page.click('.settings-page [data-tab="account"]');
  await page.locator('text=Not set up').waitFor();
  await page.unroute('**/api/CloudStatus');
  await page.click('.settings-page [data-tab="about"]');
  await page.click('.settings-page [data-tab="account"]');
  await page.locator('.signin-form').waitFor();

  // Switching modes rebuilds the form; a wrong password shows the back end's words.
  await page.locator('.signin-form [role="radio"]', { hasText: 'Create account' }).click();
  await page.getByLabel('Name', { exact: true }).waitFor();
  await page.locator('.signin-form [role="radio"]', { hasText: 'Sign in' }).click();
  await page.getByLabel('Email').fill(EMAIL);
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByLabel('Password').press('Enter');
  await page.locator('.signin-msg .tag.bad').waitFor();
  assert.match(await page.locator('.signin-msg .tag.bad').textContent(), /wrong email or password/i);

  await page.getByLabel('Password').fill(PASSWORD);
  await page.locator('.signin-form').getByRole('button', { name: 'Sign in', exact: true }).click();
  const consent = dialog('Your privacy choices');
  await consent.waitFor();
  await shot('privacy-dialog');
  await consent.getByRole('switch', { name: 'Device details' }).click();
  await consent.getByRole('button', { name: 'Save choices' }).click();
  await page.locator('.account-head').waitFor();
  let s = await api('GetSettings');
  assert.equal(s.consentAsked, true);
  assert.equal(s.shareDeviceInfo, true);
  assert.equal(s.shareCrash, false);

  const status = await api('CloudStatus');
  const mine = page.locator(`.device-row[data-id="${status.deviceId}"]`);
  await mine.waitFor();
  assert.equal(await mine.locator('text=This PC').count(), 1);
  assert.equal(await mine.getByRole('button', { name: 'Remove' }).count(), 0, 'this PC cannot be removed here');
  assert.equal(await page.locator('.account-head h3').textContent(), 'Ana Lee');
  await shot('account');

  const row = async () => (await api('CloudDevices')).find((d) => d.id === status.deviceId);
  await until(async () => (await row())?.info?.os === 'linux', 'the device details in the row');
  await page.locator('.set-row', { hasText: 'Device details' }).getByRole('switch').click();
  await toastText('Saved');
  await until(async () => {
    const d = await row();
    return d && Object.keys(d.info ?? {}).length === 0 && Object.keys(d.permissions ?? {}).length === 0;
  }, 'the device details and permissions to leave the row');
  s = await api('GetSettings');
  assert.equal(s.shareDeviceInfo, false);

  // The deletion prompt: a wrong word deletes nothing, Escape does nothing.
  await page.getByRole('button', { name: 'Delete account' }).click();
  const prompt = dialog('Delete your Ardun account');
  await prompt.locator('input').fill('delete');
  await prompt.getByRole('button', { name: 'OK' }).click();
  await errorToast('Type DELETE in capitals');
  await page.getByRole('button', { name: 'Delete account' }).click();
  await prompt.waitFor();
  await page.keyboard.press('Escape');
  await prompt.waitFor({ state: 'detached' });
  assert.ok((await api('CloudStatus')).user, 'still signed in');
});

test('remote: the consent request answered by Escape is declined; cancelling unattended access leaves it off', opts, async () => {
  await settingsTab('remote');
  await page.locator('.remote-safety').waitFor();
  const stop = (await api('GetSettings')).hotkeys?.stop || 'Ctrl+Alt+S';
  assert.ok((await page.locator('.remote-safety').textContent()).includes(`the Stop shortcut (${stop}) ends sharing`));
  assert.equal(await page.locator('.remote-link').textContent(), ACCOUNT.replace(/\/$/, '') + '/app/');

  await page.locator('.set-row', { hasText: 'Allow remote access' }).getByRole('switch').click();
  await toastText('Saved');
  await until(async () => (await api('GetSettings')).remoteEnabled, 'remote access on');

  // Unattended access asks first; Cancel leaves it off.
  const unattended = () => page.locator('.set-row', { hasText: 'Don’t ask for my own devices' }).getByRole('switch');
  await unattended().click();
  const ask = dialog('Allow without asking?');
  await ask.waitFor();
  await shot('remote-unattended');
  await ask.getByRole('button', { name: 'Cancel' }).click();
  await ask.waitFor({ state: 'detached' });
  await until(async () => (await unattended().getAttribute('aria-checked')) === 'false', 'the switch to show off');
  assert.equal((await api('GetSettings')).remoteUnattended, false);
  await shot('remote');

  // A session running when the tab is drawn: the sharing card leads, and Stop sharing ends it. The
  // one status that reports the session is answered here; RemoteStop reaches the back end.
  let reported = false;
  await page.route('**/api/CloudStatus', async (route) => {
    if (reported) return route.continue();
    reported = true;
    const real = await (await route.fetch()).json();
    await route.fulfill({ json: { ...real, result: { ...real.result, remoteActive: true, remoteBy: 'Ana’s laptop', remoteViewOnly: false } } });
  });
  const stops = await recordCalls(page, 'RemoteStop');
  await page.click('.settings-page [data-tab="about"]');
  await page.click('.settings-page [data-tab="remote"]');
  const live = page.locator('.remote-live');
  await live.waitFor();
  assert.equal(await live.locator('.muted').textContent(), 'Ana’s laptop · can control mouse and keyboard');
  await shot('remote-live');
  await live.getByRole('button', { name: 'Stop sharing' }).click();
  await live.waitFor({ state: 'detached' });
  await page.locator('.remote-safety').waitFor();
  assert.equal(stops.length, 1);
  await page.unroute('**/api/CloudStatus');

  // Another device offers a session; the question names it; Escape declines.
  const other = await otherDevice();
  const { deviceId } = await api('CloudStatus');
  const id = 'e2e-session-' + Date.now();
  await other.rest('POST', 'remote_sessions', {
    id, user_id: other.user.id, device_id: deviceId, controller: 'Ana’s phone', status: 'offer',
    offer: 'v=0', view_only: true, created_at: new Date().toISOString(),
  });
  const question = dialog('Allow screen sharing?');
  await question.waitFor({ timeout: 20000 });
  assert.match(await question.textContent(), /Ana’s phone wants to see your screen\./);
  await shot('remote-consent');
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'detached' });
  await until(async () => {
    const rows = await other.rest('GET', `remote_sessions?select=id,status,reason&id=eq.${id}`);
    return rows?.[0]?.status === 'rejected' && rows[0];
  }, 'the offer to be declined');
});

test('account: deleting with DELETE signs out; signed out, the remote tab leads to the sign-in form', opts, async () => {
  await settingsTab('account');
  await page.getByRole('button', { name: 'Delete account' }).click();
  const prompt = dialog('Delete your Ardun account');
  await prompt.locator('input').fill('DELETE');
  await prompt.getByRole('button', { name: 'OK' }).click();
  await toastText('Account deleted');
  await page.locator('.signin-form').waitFor();
  assert.equal((await api('CloudStatus')).user, null);

  // Signed out, the Remote access tab sends the user to the Account tab.
  await page.click('.settings-page [data-tab="remote"]');
  await page.locator('text=You are not signed in yet.').waitFor();
  await page.locator('.remote-tab').getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.locator('.signin-form').waitFor();
  assert.equal(await page.locator('.settings-page [data-tab="account"]').getAttribute('aria-selected'), 'true');
});

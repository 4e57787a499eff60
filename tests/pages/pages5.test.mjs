// The decisions of the Integrations and Messaging hub pages and of the Account and Remote access
// tabs that need no back end: the connector editor's record, tool chips, the hub's send target
// and badges, the account's view and form checks, privacy answers, and the remote safety text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as conn from '../../frontend/src/js/pages/integrations/integrations_logic.js';
import * as tools from '../../frontend/src/js/pages/integrations/integrations_tools_logic.js';
import * as hub from '../../frontend/src/js/pages/hub/hub_logic.js';
import * as account from '../../frontend/src/js/pages/account/account_logic.js';
import * as remote from '../../frontend/src/js/pages/remote/remote_logic.js';

test('connector editor: Save keeps only non-blank fields, adds a chosen risk, and never the old keys', () => {
  const stored = {
    id: 'conn_1', type: 'mcp', name: 'Files', enabled: false, hasSecret: true,
    config: { transport: 'stdio', command: 'npx', args: '-y x', url: 'https://old', risk: 'high', keywords: 'k' },
  };
  const copy = conn.editCopy(stored);
  copy.config.command = 'changed';
  assert.equal(stored.config.command, 'npx', 'the editor works on a copy');
  const rec = conn.saveRecord(copy, {
    name: '  Files 2 ', description: ' d ',
    values: { transport: 'http', command: ' node ', args: '', env: '   ', url: ' https://new ', headerName: '' },
    risk: '',
  });
  assert.deepEqual(rec.config, { transport: 'http', command: 'node', url: 'https://new' });
  assert.equal(rec.name, 'Files 2');
  assert.equal(rec.description, 'd');
  assert.equal(rec.enabled, false, 'an existing connector keeps its state');
  assert.equal(rec.id, 'conn_1');
  const fresh = conn.saveRecord(conn.editCopy({ type: 'webhook' }), { name: 'w', values: { url: 'https://h', method: 'PUT' }, risk: 'low' });
  assert.deepEqual(fresh.config, { url: 'https://h', method: 'PUT', risk: 'low' });
  assert.equal(fresh.enabled, true, 'a new connector is saved enabled');
});

test('connector editor: drop-downs show their value or first choice; a missing config is empty', () => {
  const [transport] = conn.CONN_FIELDS.mcp;
  assert.equal(conn.fieldValue({}, transport), 'stdio');
  assert.equal(conn.fieldValue({ transport: 'http' }, transport), 'http');
  assert.equal(conn.fieldValue({ transport: 'ftp' }, transport), 'stdio');
  assert.equal(conn.fieldValue({ command: 'npx' }, conn.CONN_FIELDS.mcp[1]), 'npx');
  assert.deepEqual(conn.editCopy({ type: 'skill', config: null }).config, {});
  assert.deepEqual(conn.CONN_DESC.map(([t]) => t), ['mcp', 'skill', 'app', 'webhook', 'oauth']);
});

test('connector editor: titles, the secret placeholder and which types keep a secret', () => {
  assert.equal(conn.editorTitle({ type: 'mcp' }), 'New MCP connector');
  assert.equal(conn.editorTitle({ id: 'x', type: 'webhook' }), 'Edit WEBHOOK connector');
  assert.equal(conn.secretPlaceholder({ hasSecret: true }), '•••••• (saved) — leave empty to keep');
  assert.equal(conn.secretPlaceholder({}), 'Token / API key (optional, encrypted)');
  assert.deepEqual(['mcp', 'skill', 'app', 'webhook', 'oauth'].filter(conn.takesSecret), ['mcp', 'webhook', 'oauth']);
});

test('connector list: 12 tool chips then "+" and the rest; status tags; the save toast', () => {
  const names = Array.from({ length: 15 }, (_, i) => 't' + i);
  assert.deepEqual(conn.toolChips(names), { shown: names.slice(0, 12), more: 3 });
  assert.deepEqual(conn.toolChips(names.slice(0, 12)), { shown: names.slice(0, 12), more: 0 });
  assert.deepEqual(conn.toolChips(null), { shown: [], more: 0 });
  for (const [status, cls] of [['ok', 'tag'], ['error', 'tag bad'], ['connecting', 'tag warn'], ['off', 'tag off'], ['', 'tag off']]) {
    assert.equal(conn.statusClass(status), cls, status);
  }
  assert.deepEqual(conn.savedText({ status: 'error', error: 'boom' }), { text: 'Saved, but: boom', error: true });
  assert.deepEqual(conn.savedText({ status: 'ok' }), { text: 'Connector saved', error: false });
});

test('tools view: risk tags, the Try arguments and their reading', () => {
  assert.equal(tools.riskClass('low'), 'tag on');
  assert.equal(tools.riskClass(''), 'tag warn');
  assert.equal(tools.riskClass('weird'), 'tag bad');
  assert.deepEqual(JSON.parse(tools.tryArgs({ params: { path: 'file', text: 'words' } })), { path: '', text: '' });
  assert.deepEqual(tools.parseArgs(' '), { value: {} });
  assert.deepEqual(tools.parseArgs('{"a":1}'), { value: { a: 1 } });
  for (const bad of ['[1]', '"x"', '{oops', 'null']) assert.ok(tools.parseArgs(bad).error, bad);
});

test('hub inbox: only approved contacts are offered, and the value splits back at the first "|"', () => {
  const contacts = [
    { id: 'a', channel: 'telegram', name: 'Ana', address: '42' },
    { id: 'b', channel: 'whatsapp', name: '', address: '353871234567', pending: true },
    { id: 'c', channel: 'whatsapp', name: '', address: '353870000000' },
  ];
  assert.deepEqual(hub.contactChoices(contacts), [
    ['telegram|42', 'Ana (telegram)'],
    ['whatsapp|353870000000', '353870000000 (whatsapp)'],
  ]);
  assert.deepEqual(hub.sendTarget('telegram|@chan|x'), { channel: 'telegram', to: '@chan|x' });
  assert.equal(hub.sendTarget(''), null);
  assert.equal(hub.sendTarget(undefined), null);
});

test('hub: message lines, channel badges, the pairing chip and Approve', () => {
  const when = (ts) => `T${ts}`;
  assert.equal(hub.messageLine({ dir: 'in', name: 'Ana', contact: 'ct_1', channel: 'telegram', ts: 5 }, when), 'From Ana · telegram · T5');
  assert.equal(hub.messageLine({ dir: 'out', name: '', contact: 'ct_1', channel: 'whatsapp', ts: 6 }, when), 'To ct_1 · whatsapp · T6');
  const cases = [
    [{ error: 'bad token', polling: true, configured: true }, 'error'],
    [{ polling: true, configured: true }, 'connected'],
    [{ configured: true }, 'configured'],
    [{}, 'not set up'],
  ];
  for (const [row, text] of cases) assert.equal(hub.channelBadge(row).text, text);
  assert.deepEqual(hub.channelRow([{ channel: 'telegram', configured: true }], 'whatsapp'), { channel: 'whatsapp', configured: false });
  assert.equal(hub.pairText('123456'), 'Send 123456 to the bot (works for WhatsApp too, 10 minutes)');
  assert.equal(hub.pairText(''), '—');
  assert.deepEqual(hub.approveArgs({ channel: 'whatsapp', name: '', address: '353871234567' }), ['whatsapp', '353871234567', '+353871234567', false]);
  assert.deepEqual(hub.approveArgs({ channel: 'telegram', name: 'Bo', address: '77' }), ['telegram', 'Bo', '77', false]);
});

test('hub: the WhatsApp relay address names the port, or asks for one', () => {
  assert.deepEqual(hub.relayAddress(47621), { address: 'http://127.0.0.1:47621/x/whatsapp', note: '' });
  for (const port of [0, undefined, null]) {
    const r = hub.relayAddress(port);
    assert.equal(r.address, 'http://127.0.0.1:<webhookPort>/x/whatsapp');
    assert.match(r.note, /set the port in Settings → Advanced/);
  }
});

test('account: the view follows the status; a failed status counts as not configured', () => {
  assert.equal(account.accountView({ configured: false, error: 'locked' }), 'key');
  assert.equal(account.accountView(undefined), 'key');
  assert.equal(account.accountView({ configured: true, user: null }), 'signin');
  assert.equal(account.accountView({ configured: true, user: { id: 'u' } }), 'account');
});

test('account: the sign-in form refuses bad addresses and short passwords per mode', () => {
  const cases = [
    ['in', 'a@b', 'x', 'Enter a valid email'],
    ['in', 'a b@c.d', 'x', 'Enter a valid email'],
    ['in', ' ana@example.com ', '', 'Enter your password'],
    ['in', 'ana@example.com', 'x', ''],
    ['up', 'ana@example.com', '1234567', 'Password needs 8+ characters'],
    ['up', 'ana@example.com', '12345678', ''],
  ];
  for (const [mode, email, pw, want] of cases) assert.equal(account.formError(mode, email, pw), want, `${mode} ${email} ${pw}`);
});

test('account: avatar letter, meta lines and device lines', () => {
  assert.equal(account.avatarLetter({ name: 'éva', email: 'x@y.z' }), 'É');
  assert.equal(account.avatarLetter({ name: '', email: 'zed@y.z' }), 'Z');
  assert.equal(account.avatarLetter({}), '?');
  const ago = (t) => `@${t}`;
  const synced = '2026-01-10T12:00:00Z';
  assert.equal(account.accountMeta({ email: 'a@b.c', provider: '' }, '', ago), 'a@b.c · signed in with email');
  assert.equal(account.accountMeta({ email: 'a@b.c', provider: 'github' }, synced, ago), `a@b.c · signed in with github · synced @${Date.parse(synced)}`);
  const when = (t) => `W${t}`;
  assert.equal(account.deviceMeta({ platform: 'linux', app_version: '', last_seen: '' }, when), 'linux · v? · last seen never');
  assert.equal(account.deviceMeta({ platform: 'ios', app_version: '1.2', last_seen: synced, remote_enabled: true }, when),
    `ios · v1.2 · last seen W${Date.parse(synced)} · remote on`);
  assert.ok(account.isPhone({ platform: 'android' }) && !account.isPhone({ platform: 'linux' }));
});

test('privacy: "Share nothing" turns all four off, "Save choices" keeps the switches; both mark it answered', () => {
  const choices = account.consentChoices({ shareDeviceInfo: true, shareCrash: true });
  assert.deepEqual(choices, { shareDeviceInfo: true, shareLocation: false, shareUsage: false, shareCrash: true });
  assert.deepEqual(account.consentPatch('none', choices),
    { consentAsked: true, shareDeviceInfo: false, shareLocation: false, shareUsage: false, shareCrash: false });
  assert.deepEqual(account.consentPatch('save', choices),
    { consentAsked: true, shareDeviceInfo: true, shareLocation: false, shareUsage: false, shareCrash: true });
  for (const [, label, text] of [...account.PRIVACY_ROWS, ...account.CONSENT_ROWS]) {
    assert.doesNotMatch(label + text, /Windows/, 'texts name Linux, not Windows');
  }
  assert.deepEqual(account.SYNCED_SHARES, ['shareDeviceInfo', 'shareLocation']);
});

test('profile: Save sends trimmed fields, an upper-case country and the fetched consent or {}', () => {
  const rec = account.profileRecord({ displayName: ' Ana ', phone: ' +353 1 ', city: ' Cork ', country: ' ie ', marketing: 1 }, { consent: { crash: true } });
  assert.deepEqual(rec, { display_name: 'Ana', phone: '+353 1', city: 'Cork', country: 'IE', marketing_opt_in: true, consent: { crash: true } });
  assert.deepEqual(account.profileRecord({}, null).consent, {});
});

test('remote: the app link, the session line, the name and the safety text with the stop shortcut', () => {
  assert.equal(remote.appLink('https://site.example/'), 'https://site.example/app/');
  assert.equal(remote.appLink(''), 'https://ardun.example/app/');
  assert.equal(remote.sessionLine({ remoteBy: 'Phone', remoteViewOnly: true }), 'Phone · view only');
  assert.equal(remote.sessionLine({}), 'A device · can control mouse and keyboard');
  assert.equal(remote.pcName({ deviceName: '' }, { deviceName: 'host' }), 'host');
  assert.equal(remote.pcName({ deviceName: 'Mine' }, { deviceName: 'host' }), 'Mine');
  assert.match(remote.safetyText({}), /Stop shortcut \(Ctrl\+Alt\+S\)/);
  const own = remote.safetyText({ hotkeys: { stop: 'Ctrl+Shift+F9' } });
  assert.match(own, /Stop shortcut \(Ctrl\+Shift\+F9\)/);
  assert.match(own, /Ctrl\+Alt\+Backspace/);
  assert.doesNotMatch(own, /Win\+L|Windows|SRTP/);
});

test('remote request: the question names the controller the back end sends as `by`', async () => {
  const { remoteQuestion } = await import('../../frontend/src/js/core/main_logic.js');
  assert.equal(remoteQuestion({ by: 'Ana’s phone', viewOnly: true }, {}).text, 'Ana’s phone wants to see your screen.');
});

// The Advanced page's number rules, filters and tags; the Security page's PIN rule, report and
// update lines; the Guard tab's refresh timer against a bound API whose answers the test holds
// back; and the farewell page's progress rail and error wording.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { installDOM, uninstallDOM } from './fake_dom.mjs';
import {
  clampSetting, portValue, rateShown, outcomeTag, groupFeatures, filterAudit, openingTab, advancedTabs,
  providerTag, enablePayload, cacheLine, balancerRow,
} from '../../frontend/src/js/pages/advanced/advanced_logic.js';
import {
  validPin, protectionLine, normaliseReport, addRoot, updateLine, mergeProgress, showsBar, installLabel, guardHead,
  itemLine, cleanedText, usedPercent, cleanConfirmText,
} from '../../frontend/src/js/pages/security/security_logic.js';
import { clampPct, railMarks, errorText } from '../../src/cmd/ardununinstall/assets/logic.js';

before(() => installDOM());
after(() => uninstallDOM());

test('advanced number fields clamp, and zero, empty or text fall back', () => {
  const cases = [
    ['rateLimitPerMin', '700', 600], ['rateLimitPerMin', '-5', 1], ['rateLimitPerMin', '0', 40],
    ['rateLimitPerMin', '', 40], ['rateLimitPerMin', 'abc', 40], ['rateLimitPerMin', '12', 12],
    ['rateLimitBurst', '0', 10], ['rateLimitBurst', '1000', 600],
    ['memoryBudget', '0', 1200], ['memoryBudget', '50', 100], ['memoryBudget', '9000', 8000], ['memoryBudget', ' 2500 ', 2500],
    ['briselEverySeconds', '', 120], ['briselEverySeconds', '5', 10], ['briselEverySeconds', '100000', 86400],
  ];
  for (const [key, raw, want] of cases) assert.equal(clampSetting(key, raw), want, `${key} ${JSON.stringify(raw)}`);
  assert.equal(portValue(''), 0);
  assert.equal(portValue('x'), 0);
  assert.equal(portValue('8080'), 8080);
  assert.equal(rateShown(0, 55, 40), 55);
  assert.equal(rateShown(undefined, undefined, 40), 40);
  assert.equal(rateShown(20, 55, 40), 20);
});

test('advanced tabs: the opening tab and the developer tab', () => {
  assert.equal(openingTab('audit', false), 'audit');
  assert.equal(openingTab('dev', false), 'routing');
  assert.equal(openingTab('dev', true), 'dev');
  assert.equal(openingTab('', true), 'routing');
  assert.deepEqual(advancedTabs(false).map(([id]) => id), ['routing', 'brain', 'features', 'audit', 'health']);
});

test('audit outcomes, filtering and the capability groups', () => {
  const tags = [['ok', ['ok', '']], ['allowed', ['allowed', '']], ['denied', ['denied', 'bad']], ['error', ['error', 'bad']],
    ['blocked', ['blocked', 'bad']], ['rate-limited', ['rate-limited', 'warn']], ['', ['—', 'warn']], [undefined, ['—', 'warn']]];
  for (const [outcome, want] of tags) assert.deepEqual(outcomeTag(outcome), want, String(outcome));

  const rows = Array.from({ length: 320 }, (_, i) => ({ ts: i, actor: i % 2 ? 'user' : 'app', action: 'a' + i, detail: '', outcome: 'ok' }));
  assert.equal(filterAudit(rows, '').length, 300);
  assert.deepEqual(filterAudit(rows, 'A17"').map((r) => r.action), ['a17']);
  assert.equal(filterAudit(rows, 'USER').length, 160);

  const list = [
    { id: 'chat.send', category: 'chat', name: 'Send', dynamic: false },
    { id: 'files.read', category: 'files', name: 'Read file', dynamic: false },
    { id: 'chat.voice', category: 'chat', name: 'Voice', dynamic: true },
  ];
  assert.deepEqual(groupFeatures(list, '').map(([c, items]) => [c, items.length]), [['chat', 2], ['files', 1]]);
  assert.deepEqual(groupFeatures(list, 'VOICE').map(([c]) => c), ['chat']);
  assert.deepEqual(groupFeatures(list, 'files.read'), [['files', [list[1]]]]);
  assert.deepEqual(groupFeatures(list, 'nothing'), []);
});

test('provider tags, the enable payload and the balancer lines', () => {
  assert.deepEqual(providerTag({ configured: true, enabled: true }), ['ready', true]);
  assert.deepEqual(providerTag({ configured: true, enabled: false }), ['disabled', false]);
  assert.deepEqual(providerTag({ configured: false, needsKey: true }), ['needs key', false]);
  assert.deepEqual(providerTag({ configured: false }), ['not set up', false]);
  // The stored entry wins over the row; the switch's state always wins.
  assert.deepEqual(enablePayload({ baseUrl: 'u', defaultModel: 'm', embedModel: 'e' }, { defaultModel: 'mine', enabled: true }, false),
    { baseUrl: 'u', defaultModel: 'mine', embedModel: 'e', enabled: false });
  assert.equal(cacheLine({ cache: { entries: 3, hits: 2, misses: 1 }, providers: [] }), 'Cache: 3 responses · 2 hits / 1 misses · no provider activity yet');
  assert.deepEqual(balancerRow({ ok: 4, fail: 1, inflight: 2, coolingDown: true }),
    { dot: 'bad', meta: '5 calls · 1 failures · 2 in flight · resting 30s' });
  assert.equal(balancerRow({ ok: 4, fail: 1 }).dot, 'fail');
  assert.equal(balancerRow({ ok: 4 }).dot, 'ok');
});

test('security: PIN rule, report, folders and the key protection line', () => {
  for (const [pin, ok] of [['1234', true], ['123456789012', true], ['123', false], ['12a4', false], ['1234567890123', false], ['', false], [' 1234', false]]) {
    assert.equal(validPin(pin), ok, pin);
  }
  assert.deepEqual(normaliseReport(null, 'security report failed'), { ok: false, issues: ['security report failed'], warnings: [] });
  assert.deepEqual(normaliseReport({ ok: true, issues: null, warnings: null, keyProtection: 'file' }),
    { ok: true, issues: [], warnings: [], keyProtection: 'file' });
  assert.match(protectionLine({ warnings: ['a', 'b'], keyProtection: 'file' }), /^2 warning\(s\)\. .*owner-only file/);
  assert.match(protectionLine({ warnings: [], keyProtection: 'os' }), /system keyring/);
  assert.doesNotMatch(protectionLine({ keyProtection: 'file' }), /keyring|DPAPI/);
  assert.equal(addRoot(['/a'], '/a'), null);
  assert.deepEqual(addRoot(null, '/b'), ['/b']);
});

test('updates: the status line, progress merging and the install button', () => {
  const now = Date.parse('2026-12-17T12:00:00Z');
  assert.equal(updateLine({ checking: true, available: true }).kind, 'checking');
  assert.equal(updateLine({ ready: true, available: true, latest: '2.0' }).text, ' Version 2.0 is downloaded and verified.');
  const avail = updateLine({ available: true, latest: '2.0', skipped: true });
  assert.deepEqual([avail.tag, avail.text], ['Update available', ' Version 2.0 (skipped)']);
  assert.deepEqual(updateLine({ error: 'offline' }), { kind: 'error', tag: 'Could not check', text: ' offline' });
  assert.equal(updateLine({ checked: '2026-12-17T11:50:00Z' }, now).text, ' · checked 10 min ago');
  assert.equal(updateLine({}).text, '');
  const base = { latest: '2.0', progress: 0 };
  assert.deepEqual(mergeProgress(base, 42), { latest: '2.0', progress: 42 });
  assert.deepEqual(mergeProgress(base, { progress: 50, ready: false }), { latest: '2.0', progress: 50, ready: false });
  assert.equal(mergeProgress(base, null), base);
  assert.equal(showsBar({ progress: 100 }, false), false);
  assert.equal(showsBar({ progress: 30 }, false), true);
  assert.equal(showsBar({ progress: 0 }, true), true);
  assert.equal(installLabel({ ready: true }, false), 'Restart & update');
  assert.equal(installLabel({ ready: true }, true), 'Working…');
});

test('guard head and tune lines', () => {
  const other = guardHead({ supported: true, defender: { realTimeProtectionEnabled: false }, names: ['Sophos'] });
  assert.equal(other.tone, 'warn');
  assert.equal(other.realTime, false);
  assert.equal(other.others, 'Third-party antivirus detected: Sophos');
  assert.equal(other.signatures, 'Signature date unknown');
  assert.equal(other.quickScan, 'No quick scan on record');
  assert.equal(guardHead({ supported: false }).tone, 'accent');
  assert.equal(guardHead({ supported: true, scanning: true, scanScope: 'custom', defender: {} }).running, 'Custom scan running');
  assert.equal(itemLine({ error: 'denied', note: 'x' }), 'denied');
  assert.equal(itemLine({ bytes: 2048, files: 3, capped: true }), '2.0 KB · 3 file(s) · counted up to 50,000 entries');
  assert.equal(cleanedText({ freed: 1024, deleted: 2, kept: 1 }), 'Freed 1.0 KB · 2 item(s) removed, 1 left in use');
  assert.equal(usedPercent({ usedPercent: 130 }), 100);
  // The confirm names what the scan counted, not everything inside the folders.
  const confirm = cleanConfirmText([
    { label: 'Temporary files (your user)', bytes: 2048, files: 3, minAgeHours: 24 },
    { label: 'Ardun Trash', bytes: 1024, files: 1, minAgeHours: 0 },
  ]);
  assert.ok(confirm.startsWith('Only the files counted here are deleted for good: Temporary files (your user) (2.0 KB, 3 file(s)), Ardun Trash (1.0 KB, 1 file(s)).'), confirm);
  assert.ok(confirm.includes('(in Temporary files (your user), only those unchanged for a day)'), confirm);
  assert.ok(!confirm.includes('Everything inside'), confirm);
});

test('guard tab: leaving while it loads leaves no refresh timer, and refreshes never overlap', async () => {
  const bridge = await import('../../frontend/src/js/core/bridge.js');
  const { securityPage } = await import('../../frontend/src/js/pages/security/security.js');
  const { guardTab } = await import('../../frontend/src/js/pages/security/security_guard.js');
  const held = [];
  const counts = {};
  const hold = (name) => () => {
    counts[name] = (counts[name] ?? 0) + 1;
    return new Promise((resolve) => held.push([name, resolve]));
  };
  const answer = (name, value) => held.filter(([n]) => n === name).splice(0).forEach(([, r]) => r(value));
  globalThis.API = {
    AVStatus: hold('AVStatus'), AVQuarantineList: hold('AVQuarantineList'),
    SecurityReport: hold('SecurityReport'), Init: hold('Init'), Grants: hold('Grants'),
  };
  const timers = new Set();
  const realSet = globalThis.setTimeout;
  const realClear = globalThis.clearTimeout;
  globalThis.setTimeout = (fn, ms) => {
    const t = { fn, ms };
    timers.add(t);
    return t;
  };
  globalThis.clearTimeout = (t) => timers.delete(t);
  const flush = () => new Promise((r) => setImmediate(r));
  try {
    assert.equal(await bridge.connect(), 'bound');
    const main = document.createElement('main');
    document.body.appendChild(main);
    const cleanup = securityPage(main);
    const tabButton = (id) => [...main.walk()].find((n) => n.dataset?.tab === id);
    tabButton('guard').click();
    tabButton('access').click();
    answer('AVStatus', { supported: true, defender: {} });
    await flush();
    answer('AVQuarantineList', []);
    for (let i = 0; i < 5; i++) await flush();
    assert.equal([...timers].filter((t) => t.ms === 5000).length, 0, 'a guard tab left while loading plans no refresh');
    cleanup();

    // A shown tab plans one refresh; while it runs, an action's refresh waits for it.
    const view = document.createElement('div');
    document.body.appendChild(view);
    const loading = guardTab(view);
    answer('AVStatus', { supported: true, defender: {} });
    await flush();
    answer('AVQuarantineList', []);
    const stop = await loading;
    const planned = [...timers].filter((t) => t.ms === 5000);
    assert.equal(planned.length, 1);
    const before = counts.AVStatus;
    planned[0].fn();
    timers.delete(planned[0]);
    await flush();
    assert.equal(counts.AVStatus, before + 1);
    assert.equal([...timers].filter((t) => t.ms === 5000).length, 0, 'no second refresh is planned while one runs');
    answer('AVStatus', { supported: true, defender: {} });
    await flush();
    answer('AVQuarantineList', []);
    for (let i = 0; i < 5; i++) await flush();
    assert.equal([...timers].filter((t) => t.ms === 5000).length, 1, 'the next refresh is planned after it ends');
    stop();
    assert.equal([...timers].filter((t) => t.ms === 5000).length, 0, 'the cleanup stops the timer');
  } finally {
    globalThis.setTimeout = realSet;
    globalThis.clearTimeout = realClear;
    delete globalThis.API;
  }
});

test('farewell page: percentages, the rail and the error wording', () => {
  for (const [v, want] of [[-5, 0], [140, 100], ['50', 0], [NaN, 0], [37.5, 37.5], [undefined, 0]]) assert.equal(clampPct(v), want, String(v));
  const at = (p) => railMarks(p).map((m) => (m.done ? 'd' : '') + (m.now ? 'n' : '') || '-').join(' ');
  assert.equal(at(0), 'n - - - -');
  assert.equal(at(20), 'd n - - -');
  assert.equal(at(50), 'd d n - -');
  assert.equal(at(99), 'd d d n -');
  assert.equal(at(100), 'd d d d dn');
  assert.equal(at(250), 'd d d d dn');
  assert.equal(errorText('ardun is not installed'), 'Ardun is not installed on this PC. She may already have been removed.');
  assert.equal(errorText(new Error('disk is full')), 'disk is full');
  assert.equal(errorText(''), 'Ardun could not be removed.');
  assert.equal(errorText(undefined), 'Ardun could not be removed.');
});

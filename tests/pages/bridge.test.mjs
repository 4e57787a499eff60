import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadRuntime } from './shell_runtime.mjs';

// The bridge keeps its connection in module state: each test loads a fresh copy.
let copies = 0;
const freshBridge = () => import(`../../frontend/src/js/core/bridge.js?copy=${++copies}`);

const INJECTED = ['API', 'WidgetBridge', '__ardunRT', 'fetch', 'EventSource'];
const saved = Object.fromEntries(INJECTED.map((k) => [k, globalThis[k]]));
afterEach(() => {
  for (const k of INJECTED) {
    if (saved[k] === undefined) delete globalThis[k];
    else globalThis[k] = saved[k];
  }
});

// A stand-in runtime for the window operations only (what reaches the shell is checked in the
// real window); answers and events go through the real runtime of shell_runtime.mjs.
function opsRuntime() {
  const rt = { ops: [] };
  for (const op of ['show', 'minimise', 'toggleMaximise', 'quit', 'hide']) rt[op] = () => rt.ops.push(op);
  return rt;
}

function jsonResponse(status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) };
}

test('bound mode over the shell runtime: calls, errors, list answers and method names', async () => {
  const bridge = await freshBridge();
  const seen = [];
  const shell = loadRuntime({
    Init: (...a) => (seen.push(a), { ok: true }),
    Messages: () => null,
    Dashboard: () => undefined,
    Fails: () => {
      throw new Error('Ardun is locked: enter your PIN');
    },
  });
  shell.install();
  await assert.rejects(bridge.call('Init'), { message: 'Not connected' });
  assert.equal(await bridge.connect(), 'bound');
  assert.ok(bridge.isDesktop() && !bridge.isWidget() && bridge.widgetBridge() === undefined);

  assert.deepEqual(await bridge.call('Init', 'a', 2), { ok: true });
  assert.deepEqual(seen, [['a', 2]]);
  assert.deepEqual(await bridge.call('Messages'), []);
  assert.equal(await bridge.call('Dashboard'), null);

  const failures = [
    ['Fails', 'Ardun is locked: enter your PIN'],
    ['Missing', 'Unknown API method Missing'],
    ['Init2', 'bad method'],
    ['Send_Now', 'bad method'],
    ['X', 'bad method'],
    ['A'.repeat(41), 'bad method'],
  ];
  for (const [m, msg] of failures) await assert.rejects(bridge.call(m), { message: msg }, m);
  assert.deepEqual(seen.length, 1, 'a refused name never reaches the back end');
});

// Strings are the answers the double decoding broke: a path, a file's text, an identifier, a
// cancelled dialog's "" and strings that happen to be valid JSON must all arrive unchanged.
const STRINGS = ['/home/ana/Projects', 'hello world', '', '42', 'true', 'null', '{"a":1}', '"quoted"', 'line\nnext'];

test('string answers and string event payloads arrive unchanged, in the main window and the widget', async () => {
  for (const mode of ['bound', 'widget']) {
    delete globalThis.API;
    const bridge = await freshBridge();
    let next = 0;
    const answer = () => STRINGS[next++ % STRINGS.length];
    const shell = mode === 'bound'
      ? loadRuntime({ ChooseFolder: answer })
      : loadRuntime({ Call: (method) => (method === 'ChooseFolder' ? answer() : null) }, { name: 'WidgetBridge' });
    shell.install();
    const got = [];
    for (const ev of ['brain:error', 'brain:mood', 'approval:closed', 'brain:interrupted', 'settings'])
      bridge.on(ev, (p) => got.push([ev, p]));
    assert.equal(await bridge.connect(), mode);
    for (const s of STRINGS) assert.equal(await bridge.call('ChooseFolder'), s, `${mode}: ${JSON.stringify(s)}`);

    const sent = [
      ['brain:error', 'The model service answered 401: check the key'],
      ['brain:mood', 'dizzy'],
      ['approval:closed', 'ap-7'],
      ['brain:interrupted', 'c1'],
      ['brain:mood', '42'],
      ['settings', { theme: 'dark' }],
    ];
    for (const [ev, p] of sent) shell.emit(ev, p);
    assert.deepEqual(got, sent, mode);
  }
});

test('bound mode: listeners added before connect receive events once it finds the objects', async () => {
  const bridge = await freshBridge();
  const shell = loadRuntime({});
  const got = [];
  bridge.on('settings', (p) => got.push(['a', p]));
  const offB = bridge.on('settings', (p) => got.push(['b', p]));
  bridge.on('settings', () => {
    throw new Error('listener fault');
  });
  bridge.on('*', (name, p) => got.push(['*', name, p]));

  setTimeout(() => shell.install(), 120);
  const origError = console.error;
  console.error = () => {};
  try {
    assert.equal(await bridge.connect(), 'bound');
    shell.emit('settings', { theme: 'dark' });
    offB();
    shell.emit('settings', 1);
    bridge.on('locked', (p) => got.push(['locked', p]));
    shell.emit('locked', true);
    bridge.emitLocal('local', 'x');
  } finally {
    console.error = origError;
  }
  assert.deepEqual(got, [
    ['a', { theme: 'dark' }],
    ['b', { theme: 'dark' }],
    ['*', 'settings', { theme: 'dark' }],
    ['a', 1],
    ['*', 'settings', 1],
    ['locked', true],
    ['*', 'locked', true],
    ['*', 'local', 'x'],
  ]);
});

test('window controls reach the runtime, and do nothing without one', async () => {
  const bridge = await freshBridge();
  for (const op of ['show', 'minimise', 'toggleMaximise', 'quit', 'hide']) bridge.win[op]();
  const rt = opsRuntime();
  globalThis.__ardunRT = rt;
  for (const op of ['show', 'minimise', 'toggleMaximise', 'quit', 'hide']) bridge.win[op]();
  assert.deepEqual(rt.ops, ['show', 'minimise', 'toggleMaximise', 'quit', 'hide']);
});

test('widget mode: calls go through WidgetBridge.Call as one JSON array', async () => {
  const bridge = await freshBridge();
  const shell = loadRuntime({
    Call: (m) => {
      if (m === 'Lock') throw new Error('method not allowed in the widget: Lock');
      return m === 'Conversations' ? null : { m };
    },
  }, { name: 'WidgetBridge' });
  shell.install();
  assert.equal(await bridge.connect(), 'widget');
  assert.ok(bridge.isDesktop() && bridge.isWidget() && bridge.widgetBridge() === shell.bound);
  assert.deepEqual(await bridge.call('WidgetState', 1, 'x'), { m: 'WidgetState' });
  assert.deepEqual(await bridge.call('Conversations'), []);
  await assert.rejects(bridge.call('Lock'), { message: 'method not allowed in the widget: Lock' });
  assert.deepEqual(shell.calls[0], ['Call', JSON.stringify(['WidgetState', '[1,"x"]'])]);
});

test('http mode: token, calls, errors and the event stream', async () => {
  const bridge = await freshBridge();
  const requests = [];
  let stream;
  globalThis.EventSource = class {
    constructor(url) {
      this.url = url;
      stream = this;
    }
  };
  globalThis.fetch = async (url, init = {}) => {
    requests.push([url, init]);
    if (url === '/dev-token') return jsonResponse(200, { token: 'a b&c' });
    const method = url.slice('/api/'.length);
    const answers = {
      Echo: () => jsonResponse(200, { result: JSON.parse(init.body) }),
      Grants: () => jsonResponse(200, { result: null }),
      Bad: () => jsonResponse(200, { result: null, error: 'no such conversation' }),
      Down: () => jsonResponse(502, '  \n'),
      Denied: () => jsonResponse(403, ' forbidden\n'),
    };
    return answers[method]();
  };
  assert.equal(await bridge.connect(), 'http');
  assert.equal(stream.url, '/events?token=a%20b%26c');
  assert.equal(requests[0][1].cache, 'no-store');
  assert.ok(!bridge.isDesktop());

  assert.deepEqual(await bridge.call('Echo', 'hi', { n: 1 }), ['hi', { n: 1 }]);
  const [, init] = requests[1];
  assert.equal(init.method, 'POST');
  assert.equal(init.headers['X-Dev-Token'], 'a b&c');
  assert.equal(init.headers['Content-Type'], 'application/json');
  assert.deepEqual(await bridge.call('Grants'), []);
  const failures = [['Bad', 'no such conversation'], ['Down', 'HTTP 502'], ['Denied', 'forbidden']];
  for (const [m, msg] of failures) await assert.rejects(bridge.call(m), { message: msg }, m);

  const got = [];
  bridge.on('bee', (p) => got.push(p));
  for (const data of ['{"name":"bee","data":{"id":"b1"}}', 'not json', '{"data":1}', '{"name":"bee"}'])
    stream.onmessage({ data });
  assert.deepEqual(got, [{ id: 'b1' }, undefined]);
});

test('no bound object and no development server: not reachable after about 2 s', async () => {
  const bridge = await freshBridge();
  globalThis.fetch = async () => {
    throw new TypeError('Failed to fetch');
  };
  const t0 = Date.now();
  await assert.rejects(bridge.connect(), { message: 'Ardun core is not reachable' });
  assert.ok(Date.now() - t0 >= 1900);
  await assert.rejects(bridge.call('Init'), { message: 'Not connected' });
});

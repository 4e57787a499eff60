// A small client of the W3C WebDriver protocol for WebKitWebDriver, which drives the real
// program's main window: the driver starts the program (in its automation mode) and talks to
// it over the inspector server on 127.0.0.1. Only what the window tests use is here.
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'; // the W3C web element key

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts WebKitWebDriver on a free loopback port with `env` (the program it starts inherits it).
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${stderr}`);
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (i > 200) throw new Error('WebKitWebDriver did not start');
    await pause(50);
  }
  return {
    base,
    stderr: () => stderr,
    // Ends the driver and whatever it started: the program inherits the driver's standard
    // error, so a program left running would hold that pipe, and this process, open for good.
    stop() {
      if (child.exitCode === null) {
        try {
          execFileSync('pkill', ['-KILL', '-P', String(child.pid)]);
        } catch {
          // nothing left to end
        }
        child.kill('SIGTERM');
      }
      child.stderr.destroy();
    },
  };
}

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${path}: HTTP ${res.status} ${text.slice(0, 200)}`);
  }
  const value = reply?.value;
  if (!res.ok || value?.error) throw new Error(`${method} ${path}: ${value?.error ?? res.status}: ${value?.message ?? text}`);
  return value;
}

// A session over the program at `binary` started with `args`.
export async function newSession(driver, binary, args) {
  const value = await request(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  const id = value.sessionId;
  const at = (p) => `/session/${id}${p}`;
  const call = (method, p, body) => request(driver.base, method, at(p), body);
  const el = (ref) => ref[ELEMENT];
  const session = {
    id,
    // Runs `body` (a function body; `arguments` are `args`) in the page; a returned promise is awaited.
    execute: (body, ...args) => call('POST', '/execute/sync', { script: body, args }),
    // Calls the page's own bound method through the shell's runtime, as the pages do.
    api: (method, ...args) => call('POST', '/execute/async', {
      script: 'const done = arguments[arguments.length - 1];'
        + 'API[arguments[0]](...arguments[1]).then((v) => done({ v }), (e) => done({ e: String(e && e.message || e) }));',
      args: [method, args],
    }).then((r) => {
      if (r?.e !== undefined) throw new Error(r.e);
      return r?.v;
    }),
    find: (css) => call('POST', '/element', { using: 'css selector', value: css }),
    findAll: (css) => call('POST', '/elements', { using: 'css selector', value: css }),
    click: (ref) => call('POST', `/element/${el(ref)}/click`, {}),
    type: (ref, text) => call('POST', `/element/${el(ref)}/value`, { text }),
    text: (ref) => call('GET', `/element/${el(ref)}/text`),
    // Polls `body` (as for execute) until it returns a truthy value; returns that value.
    async waitFor(body, what, timeout = 20000, ...args) {
      const end = Date.now() + timeout;
      for (;;) {
        const v = await session.execute(body, ...args);
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await pause(100);
      }
    },
    // Waits for an element matching `css` whose text contains `text` (any text when empty);
    // clicks it when `click` is set.
    async waitText(css, text = '', { click = false, timeout = 20000 } = {}) {
      await session.waitFor(
        'return [...document.querySelectorAll(arguments[0])].some((e) => e.offsetParent !== null && e.textContent.includes(arguments[1]));',
        `${css} with "${text}"`, timeout, css, text);
      if (!click) return null;
      // Matched on textContent as above: the driver's visible text of an element can be empty
      // where the page shows it (rows of a scrolled list).
      const at = await session.execute(
        'return [...document.querySelectorAll(arguments[0])].findIndex((e) => e.offsetParent !== null && e.textContent.includes(arguments[1]));',
        css, text);
      const ref = at >= 0 ? (await session.findAll(css))[at] : undefined;
      if (!ref) throw new Error(`no ${css} with "${text}" to click`);
      await session.click(ref);
      return ref;
    },
    // The driver closes the program; a program that does not close is ended by `stop()`.
    close: () => Promise.race([request(driver.base, 'DELETE', `/session/${id}`).catch(() => {}), pause(15000)]),
  };
  return session;
}

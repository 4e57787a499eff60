// The widget page in headless Chromium over a fake `WidgetBridge` (no back end): where it places
// its window, the hit areas it sends, a click that opens the panel towards the middle of the
// screen, a double click that opens the main window instead, a drag that moves the window and
// saves the position, and the locked card. The pages are served from frontend/src by a small
// static server of the test's own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { accessFindings, launch } from './helper.mjs';

const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../frontend/src');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

const SKIP = fs.existsSync('/usr/bin/chromium') ? false : 'needs /usr/bin/chromium';

function serve() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'widget.html';
    const file = path.resolve(DIST, name);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The fake bridge, installed before the page's scripts: a 1920 × 1040 work area at scale 1, a
// window that goes where it is told, and answers for the calls the page makes.
function fakeBridge({ locked, voice }) {
  const log = [];
  let win = { x: 0, y: 0, w: 168, h: 196 };
  const settings = {
    setupDone: true, widgetEnabled: true, widgetShow: 'always', widgetSize: 1, widgetOpacity: 1,
    widgetPlaced: false, mode: 'act', assistantName: 'Ardun', theme: 'light', voiceEnabled: Boolean(voice),
  };
  const answers = {
    Init: () => ({
      locked, settings, modes: [{ id: 'ask', label: 'Ask' }, { id: 'act', label: 'Act' }], approvals: null,
      wakeSupported: Boolean(voice), voiceRunning: Boolean(voice),
    }),
    WidgetState: () => ({ available: true, running: true, widgetVisible: true, mainVisible: false, speaker: 'widget' }),
    WidgetPatch: (patch) => Object.assign(settings, patch),
    WidgetShowMain: () => null,
    Messages: () => [],
    VoiceListenOnce: () => voice?.heard ?? '',
    StripWake: (text) => String(text).replace(/^hey ardun,?\s*/i, ''),
    NewConversation: () => ({ id: 'c1' }),
    Send: () => null,
    Stop: () => null,
    VoiceSpeaking: () => null,
  };
  // The system voice, recorded: every utterance ends 20 ms after it starts.
  const spoken = [];
  window.__spoken = spoken;
  Object.defineProperty(window, 'speechSynthesis', {
    configurable: true,
    value: {
      speaking: false,
      getVoices: () => [],
      speak(u) {
        spoken.push(u.text);
        setTimeout(() => u.onend?.(), 20);
      },
      cancel() {
        spoken.push('<cancel>');
      },
    },
  });
  window.__widgetLog = log;
  // The transport of the shell's page runtime, answering as the widget window does: the JSON
  // text of each answer (a `Call` answers the main process's result text as it is), refusals as
  // their text.
  const reply = (value) => JSON.stringify(value ?? null);
  const ops = {
    Call(method, body) {
      const args = JSON.parse(body);
      log.push(['Call', method, args]);
      const fn = answers[method];
      if (!fn) throw `not available in the widget: ${method}`;
      return reply(fn(...args));
    },
    Show() { log.push(['Show']); return 'null'; },
    Hide() { log.push(['Hide']); return 'null'; },
    Geom: () => reply({ window: { ...win }, work: { x: 0, y: 0, w: 1920, h: 1040 }, scale: 1 }),
    SetBounds(x, y, w, h) {
      log.push(['SetBounds', x, y, w, h]);
      win = { x, y, w, h };
      return reply(win);
    },
    SetHitAreas(areas) { log.push(['SetHitAreas', areas]); return 'null'; },
    Clipboard: () => reply(''),
  };
  window.__widgetTransport = {
    methods: Object.keys(ops),
    call: async (method, argsJSON) => ops[method](...JSON.parse(argsJSON)),
    op() {},
  };
}

// The real page runtime of src/webview, configured as the widget window configures it.
const RUNTIME = fs.readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/webview/rt/runtime.js'), 'utf8');
const RUNTIME_CALL = `(${RUNTIME}\n)({ name: 'WidgetBridge', methods: window.__widgetTransport.methods, transport: window.__widgetTransport });\n`
  + 'window.__emit = (name, payload) => window.__ardunRT.emit(name, JSON.stringify(payload));';

async function open(page, base, locked = false, voice = null) {
  await page.addInitScript(fakeBridge, { locked, voice });
  await page.addInitScript({ content: RUNTIME_CALL });
  await page.setViewportSize({ width: 168, height: 196 });
  await page.goto(`${base}/widget.html`);
  await page.waitForFunction(() => window.__widgetLog.some((e) => e[0] === 'Show'));
}

const log = (page) => page.evaluate(() => window.__widgetLog);
const bounds = (entries) => entries.filter((e) => e[0] === 'SetBounds').map((e) => e.slice(1));

test('the widget places itself in the corner, shows and sends its hit areas; a click opens the panel', { skip: SKIP }, async () => {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  const b = await launch();
  try {
    await open(b.page, base);
    let entries = await log(b.page);
    const home = [1920 - 168 - 18, 1040 - 196 - 14, 168, 196];
    assert.deepEqual(bounds(entries).at(-1), home);
    await b.page.waitForFunction(() => window.__widgetLog.some((e) => e[0] === 'SetHitAreas'));
    entries = await log(b.page);
    const areas = entries.filter((e) => e[0] === 'SetHitAreas').at(-1)[1];
    assert.ok(areas.length >= 2, JSON.stringify(areas));
    assert.equal(areas[0].round, true); // the character first, as an ellipse
    for (const a of areas) assert.ok(a.x >= -10 && a.y >= -10 && a.x + a.w <= 178 && a.y + a.h <= 206, JSON.stringify(a));

    // A single click: 230 ms later the panel opens anchored at the bottom-right corner.
    await b.page.locator('canvas.w-char').click();
    await b.page.waitForFunction(() => window.__widgetLog.some((e) => e[0] === 'SetBounds' && e[3] === 360));
    entries = await log(b.page);
    assert.deepEqual(bounds(entries).at(-1), [home[0] + 168 - 360, home[1] + 196 - 560, 360, 560]);
    await b.page.setViewportSize({ width: 360, height: 560 });
    await b.page.getByText('Agent mode').waitFor();
    // Each tab of the panel meets WCAG 2.1 AA (no serious or critical axe finding).
    const found = [];
    const check = async (where) => found.push(...(await accessFindings(b.page)).map((f) => `${where}: ${f}`));
    await check('Chat');
    for (const [tab, shows] of [['Quick', 'Remind me'], ['Options', 'Turn off widget'], ['Voice', 'Read every reply aloud']]) {
      await b.page.getByRole('tab', { name: tab }).click();
      await b.page.getByText(shows).waitFor();
      await check(tab);
    }
    assert.deepEqual(found, []);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
    server.close();
  }
});

test('a double click opens Ardun without expanding; a drag moves the window and saves its place', { skip: SKIP }, async () => {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  const b = await launch();
  try {
    await open(b.page, base);
    const canvas = b.page.locator('canvas.w-char');
    await canvas.dblclick();
    await b.page.waitForFunction(() => window.__widgetLog.some((e) => e[1] === 'WidgetShowMain'));
    await new Promise((r) => setTimeout(r, 400));
    assert.ok(!bounds(await log(b.page)).some((r) => r[2] === 360), 'the panel opened');

    // A drag of 3 pixels is still a click; one of 40 moves the window by 40.
    const box = await canvas.boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await b.page.mouse.move(cx, cy);
    await b.page.mouse.down();
    await b.page.mouse.move(cx - 20, cy - 10, { steps: 4 });
    await b.page.mouse.move(cx - 40, cy - 20, { steps: 4 });
    await b.page.mouse.up();
    await b.page.waitForFunction(() => window.__widgetLog.some((e) => e[1] === 'WidgetPatch'));
    const entries = await log(b.page);
    const patch = entries.find((e) => e[1] === 'WidgetPatch')[2][0];
    assert.equal(patch.widgetPlaced, true);
    assert.equal(patch.widgetX, 1920 - 168 - 18 - 40);
    assert.equal(patch.widgetY, 1040 - 196 - 14 - 20);
    assert.ok(!bounds(entries).some((r) => r[2] === 360), 'a drag is not a click');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
    server.close();
  }
});

test('while locked only the locked card shows', { skip: SKIP }, async () => {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  const b = await launch();
  try {
    await open(b.page, base, true);
    await b.page.getByText('Ardun is locked').waitFor();
    assert.equal(await b.page.locator('canvas.w-char').count(), 0);
    await b.page.getByText('Open Ardun to unlock').click();
    await b.page.waitForFunction(() => window.__widgetLog.some((e) => e[1] === 'WidgetShowMain'));
  } finally {
    await b.close();
    server.close();
  }
});

test('push to talk sends what was heard without its wake phrase; voice replies are spoken by the speaking widget', { skip: SKIP }, async () => {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}`;
  const b = await launch();
  try {
    const { page } = b;
    await open(page, base, false, { heard: 'hey ardun what time is it' });
    const calls = async (method) => (await log(page)).filter((e) => e[1] === method).map((e) => e[2]);

    // The collapsed microphone listens once through the back end's recogniser and sends the rest.
    await page.locator('.w-mic').click();
    await page.waitForFunction(() => window.__widgetLog.some((e) => e[1] === 'Send'));
    assert.deepEqual((await calls('Send'))[0][0], { conv: 'c1', text: 'what time is it', mode: 'act' });
    assert.equal(await page.locator('.w-mic.rec').count(), 0, 'the microphone is no longer marked');
    await page.waitForFunction(() => document.querySelector('.w-say')?.textContent === '“what time is it”');

    // A spoken command from the listener, then its reply streamed as a voice request: the
    // widget speaks it sentence by sentence.
    await page.evaluate(() => {
      window.__emit('voice', { type: 'command', text: 'tell me a joke' });
      window.__emit('brain:start', { conv: 'v1', messageId: 'm1', source: 'voice' });
      window.__emit('brain:delta', { conv: 'v1', messageId: 'm1', text: 'Why did the cat sit on the laptop? ' });
      window.__emit('brain:delta', { conv: 'v1', messageId: 'm1', text: 'To keep an eye on the mouse.' });
      window.__emit('brain:done', { conv: 'v1', messageId: 'm1', text: 'Why did the cat sit on the laptop? To keep an eye on the mouse.' });
    });
    await page.waitForFunction(() => window.__spoken.some((t) => t.includes('mouse')));
    const spoken = await page.evaluate(() => window.__spoken.filter((t) => t !== '<cancel>'));
    assert.ok(spoken.some((t) => t.includes('Why did the cat sit on the laptop?')), JSON.stringify(spoken));

    // The listener's "cancel" stops the speech and the running request.
    await page.evaluate(() => window.__emit('voice', { type: 'cancel' }));
    await page.waitForFunction(() => window.__widgetLog.some((e) => e[1] === 'Stop'));

    // The Voice tab shows the last command heard.
    await page.locator('canvas.w-char').click();
    await page.setViewportSize({ width: 360, height: 560 });
    await page.getByRole('tab', { name: 'Voice' }).click();
    await page.getByText('“tell me a joke”').waitFor();
    await page.getByRole('button', { name: 'Talk to Ardun' }).waitFor();
    const shots = process.env.ARDUN_E2E_SHOTS;
    if (shots) await page.screenshot({ path: path.join(shots, 'widget-voice-tab.png') });
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
    server.close();
  }
});

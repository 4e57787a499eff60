// Launching Chromium for the page tests and reaching the development server named by
// ARDUN_DEV_URL (it serves the pages, "/dev-token", "/api/<Method>" and "/events"). Tests skip
// themselves, with the reason below, when the variable is not set. The server's token is read
// from its owner-only file ARDUN_DEV_TOKEN_FILE; the browser sends it with every request, which
// is how the pages' own "/dev-token" request is answered.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const BASE = process.env.ARDUN_DEV_URL ?? '';
export const SKIP = BASE ? false : 'ARDUN_DEV_URL is not set: these tests need a running development server';

// The development server's token, from the file only its user can read.
export function devToken() {
  const file = process.env.ARDUN_DEV_TOKEN_FILE ?? '';
  return file ? fs.readFileSync(file, 'utf8').trim() : '';
}

const ARGS = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

// A headless Chromium with a fresh profile (and `extra` flags); close() removes the profile again.
export async function launch(extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardun-e2e-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...ARGS, ...extra],
    viewport: { width: 1440, height: 900 },
    extraHTTPHeaders: { 'X-Dev-Token': devToken() },
  });
  const errors = [];
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

let token = '';

// One call of the bound interface through the development server, as the pages make it.
export async function api(method, ...args) {
  if (!token) token = devToken();
  const res = await fetch(new URL('/api/' + method, BASE), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Dev-Token': token },
    body: JSON.stringify(args),
  });
  if (!res.ok) throw new Error(`${method}: HTTP ${res.status}`);
  const reply = await res.json();
  if (reply?.error) throw new Error(String(reply.error));
  return reply?.result ?? null;
}

// Whether the server's method table has `method` (a call of a missing one is
// refused with 404 "no such method" before any argument is looked at).
export async function hasMethod(method) {
  if (!token) token = devToken();
  const res = await fetch(new URL('/api/' + method, BASE), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Dev-Token': token },
    body: '[]',
  });
  const text = await res.text();
  return !(res.status === 404 && text.startsWith('no such method'));
}

// Opens the main page and waits until the splash is gone.
export async function openMain(page) {
  await page.goto(BASE);
  await page.waitForSelector('#boot', { state: 'hidden', timeout: 20000 });
}

// The settings, with set-up done first on a fresh data folder.
export async function setUpDone() {
  const s = await api('GetSettings');
  return s.setupDone ? s : api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
}

// A browser on the main page, once its title bar shows.
export async function launchMain() {
  const b = await launch();
  await openMain(b.page);
  await b.page.waitForSelector('#tb', { timeout: 20000 });
  return b;
}

// Sends one chat message through the composer.
export async function send(page, text) {
  await page.fill('.bar textarea', text);
  await page.keyboard.press('Enter');
}

// The JSON arguments of every request the page sends to one method. The request waits for the
// record, so whatever the page shows after its answer (a toast, a redraw) comes after it: a
// plain request listener can hear of a call only after the page has moved on.
export async function recordCalls(page, method) {
  const calls = [];
  await page.route('**/api/' + method, (route) => {
    calls.push(JSON.parse(route.request().postData() || '[]'));
    return route.fallback();
  });
  return calls;
}

// axe-core's checks of WCAG 2 A and AA (contrast included) over what the page shows now. The
// engine is evaluated in the page rather than added as a script element, which the pages'
// Content-Security-Policy would refuse. Returns the serious and critical findings, each as one
// line naming the rule and the elements it found, so an assertion's message says what to fix.
// axe cannot measure contrast over a gradient (it leaves such text undecided), and every theme
// paints the window's backdrop as soft radial spots over one base colour: for the check the
// backdrop is that base colour alone, so the text on the translucent surfaces above it is
// measured rather than skipped.
const AXE = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
export async function accessFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const result = await page.evaluate(async () => {
    const bg = getComputedStyle(document.documentElement).getPropertyValue('--bg');
    const colours = bg.match(/#[0-9a-f]{6}\b/gi) ?? ['#FFFFFF'];
    const flat = document.createElement('style');
    flat.textContent = `body, .gate, .hero { background: ${colours[colours.length - 1]} !important; }`;
    document.head.appendChild(flat);
    try {
      return await window.axe.run(document, {
        runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
        resultTypes: ['violations'],
      });
    } finally {
      flat.remove();
    }
  });
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 6).map((n) => {
      const why = n.any?.[0]?.message ?? n.all?.[0]?.message ?? '';
      return `${n.target.join(' ')}${why ? ` [${why}]` : ''}`;
    }).join('; ')}${v.nodes.length > 6 ? ` and ${v.nodes.length - 6} more` : ''}`);
}

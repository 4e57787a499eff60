// The frame in the real program's window (WebKitGTK) at its minimum size and at 1280 × 800: the
// conversation keeps most of the height, a dialog keeps its buttons in view, Escape closes the
// History popover, and the wizard's window buttons are buttons, not part of the drag area.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP, openWindow, setUp, goTo, geometry, markedPoint, shot, xdotool } from './window.mjs';

const FAKE = process.env.ARDUN_FAKE_URL ?? '';
const FILES = process.env.ARDUN_WINDOW_FILES ?? '';
const opts = { skip: SKIP, timeout: 120000 };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

let w;
before(async () => {
  if (!SKIP) w = await openWindow();
});
after(async () => {
  await w?.close();
});

// Resizes the window and waits until the page has the new size.
async function resize(width, height) {
  xdotool('windowsize', '--sync', w.win, width, height);
  await w.s.waitFor('return innerWidth === arguments[0] && innerHeight === arguments[1];', `a ${width}×${height} page`, 10000, width, height);
  await pause(200);
}

test('the wizard offers the window buttons outside the drag area', opts, async () => {
  const { s, win } = w;
  await s.waitText('.gate h2', 'Hi, I’m Ardun');
  await markedPoint(s, win, '.gate-btns', 'no-drag');
  assert.equal(await s.execute("return document.querySelectorAll('.gate .wb.close[aria-label=\"Close\"]').length;"), 1);
  shot('fit-01-wizard');
  await setUp(s, FAKE, FILES);
});

test('the conversation keeps most of the height at the window\'s minimum and at 1280 × 800', opts, async () => {
  const { s } = w;
  for (const [width, height] of [[1080, 680], [1280, 800]]) {
    await resize(width, height);
    await s.execute("document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'chat' }));");
    await s.waitFor("return !!document.querySelector('.chat .msgs');", 'the chat');
    await pause(300);
    const g = await s.execute(`
      const h = (sel) => document.querySelector(sel)?.getBoundingClientRect().height ?? 0;
      return { chat: h('.chat'), msgs: h('.msgs'), hero: h('.hero-ardun'), right: document.querySelector('#right').offsetParent !== null };`);
    assert.ok(g.msgs >= 0.55 * g.chat, `${width}×${height}: the conversation is ${g.msgs} of ${g.chat} px`);
    assert.ok(g.hero <= 0.2 * g.chat, `${width}×${height}: the character is ${g.hero} px tall`);
    assert.equal(g.right, width >= 1200, `${width}×${height}: the right panel`);
    shot(`fit-02-chat-${width}x${height}`);
  }
});

test('Escape closes the History popover', opts, async () => {
  const { s } = w;
  await s.waitText('.chat-top button', 'History', { click: true });
  await s.waitFor("return document.activeElement?.matches('.popover input');", 'the search field');
  await s.type(await s.find('.popover input'), '\uE00C'); // Escape
  await s.waitFor("return !document.querySelector('.popover');", 'the popover to close');
});

test('“Create a voice” keeps its buttons in view at 800 px', opts, async () => {
  const { s } = w;
  await resize(1280, 800);
  await goTo(s, 'settings', 'Settings');
  await s.waitText('[role=tab]', 'Voice & listening', { click: true });
  await s.waitText('button', 'Create a voice', { click: true });
  await s.waitText('.dialog .dialog-actions button', 'Save & use');
  const r = await s.execute(`
    return { height: innerHeight, buttons: [...document.querySelectorAll('.dialog .dialog-actions button')]
      .map((b) => { const r = b.getBoundingClientRect(); return [r.top, r.bottom]; }) };`);
  for (const [top, bottom] of r.buttons) assert.ok(top >= 0 && bottom <= r.height, `a button at ${top}–${bottom} of ${r.height}`);
  shot('fit-03-create-voice');
  await s.waitText('.dialog .dialog-actions button', 'Cancel', { click: true });
  assert.ok(geometry(w.win).h === 800);
});

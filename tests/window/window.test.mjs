// The pages in the real program's window: answers that are strings, events whose payload is a
// string, dialogs, the file choosers and dragging the frameless window, all through the page
// runtime the shell injects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SKIP, openWindow, setUp, useModel, goTo, geometry, screenPoint, drag, shot, answerFileDialog } from './window.mjs';

const FAKE = process.env.ARDUN_FAKE_URL ?? '';
const KEYED = process.env.ARDUN_FAKE_KEYED_URL ?? '';
const FILES = process.env.ARDUN_WINDOW_FILES ?? '';
const opts = { skip: SKIP, timeout: 120000 };

let w;
before(async () => {
  if (!SKIP) w = await openWindow();
});
after(async () => {
  await w?.close();
});

async function openChat(s) {
  await s.execute("document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'chat' }));");
  await s.waitFor("return !!document.querySelector('.composer textarea');", 'the chat');
}

const noErrorToast = (s) => s.execute("return [...document.querySelectorAll('.toast.err')].map((t) => t.textContent);");

async function dragMoves(css, label) {
  const { s, win } = w;
  const before = geometry(win);
  const from = await screenPoint(s, win, css, 0.5, 0.5);
  await drag(from, 120, 70);
  const moved = geometry(win);
  assert.deepEqual([moved.x - before.x, moved.y - before.y], [120, 70], `${label}: ${JSON.stringify([before, moved])}`);
}

test('the wizard backdrop and the title bar drag the frameless window; buttons stay clickable', opts, async () => {
  const { s } = w;
  await s.waitText('.gate h2', 'Hi, I’m Ardun');
  shot('01-wizard');
  await dragMoves('.gate', 'wizard backdrop');
  await setUp(s, FAKE, FILES);
  await dragMoves('#tb', 'title bar');
  shot('02-title-bar-dragged');
  // A button in the title bar is no drag area: pressing it leaves the window where it is.
  const still = geometry(w.win);
  const button = await screenPoint(s, w.win, '#tb button');
  await drag(button, 40, 0);
  assert.deepEqual(geometry(w.win), still);
});

test('Memory → Add memory saves, closes the dialog and lists the entry', opts, async () => {
  const { s } = w;
  await goTo(s, 'memory', 'Memory');
  await s.waitText('.page-actions button', 'Add memory', { click: true });
  await s.waitText('.dialog', 'Add memory');
  await s.type(await s.find('.dialog textarea'), 'My window cat is called Pixelwort');
  shot('03-memory-add');
  await s.waitText('.dialog .dialog-actions button', 'Save', { click: true });
  await s.waitText('.toast', 'Memory saved');
  await s.waitFor("return !document.querySelector('.dialog');", 'the dialog to close');
  await s.waitText('.memory-item', 'Pixelwort');
  assert.deepEqual(await noErrorToast(s), []);
  shot('04-memory-saved');
});

test('a model error reaches the chat as its message', opts, async () => {
  const { s } = w;
  await useModel(s, KEYED); // no key: the service answers 401
  await openChat(s);
  await s.type(await s.find('.composer textarea'), 'hello\n');
  const text = await s.waitFor(
    "const b = [...document.querySelectorAll('.bubble.bad')].at(-1); return b && b.textContent;", 'the error bubble');
  assert.match(text, /401|key|unauthori[sz]ed/i);
  shot('05-model-error');
  await useModel(s, FAKE);
});

test('attaching a file and choosing a project folder go through the file dialogs', opts, async () => {
  const { s } = w;
  const file = path.join(FILES, 'notes.txt');
  fs.writeFileSync(file, '{"looks":"like JSON"} but is a note\n');
  await openChat(s);
  await s.click(await s.find('button[aria-label="Attach a text file"]'));
  await answerFileDialog('Attach a text file', file);
  await s.waitText('.attach-chip', 'notes.txt');
  shot('06-attached');

  await goTo(s, 'coding', 'Agentic coding');
  await s.waitText('button', 'Choose', { click: true });
  await answerFileDialog('Choose a project folder', FILES + '/');
  await s.waitText('main', 'notes.txt');
  assert.deepEqual(await noErrorToast(s), []);
  shot('07-project-folder');
});

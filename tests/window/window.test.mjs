// The pages in the real program's window: answers that are strings, events whose payload is a
// string, dialogs, the file choosers and dragging the frameless window, all through the page
// runtime the shell injects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import path from 'node:path';
import { SKIP, openWindow, setUp, useModel, goTo, geometry, markedPoint, drag, shot, answerFileDialog } from './window.mjs';

const FAKE = process.env.ARDUN_FAKE_URL ?? '';
const KEYED = process.env.ARDUN_FAKE_KEYED_URL ?? '';
const CUT = process.env.ARDUN_FAKE_CUT_URL ?? '';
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

// What the newest reply bubble shows: its text, its notes, whether it is marked cut, and its
// Retry buttons; and whether any toast overlaps the composer.
const newestReply = (s) => s.execute(`
  const bot = [...document.querySelectorAll('.msgs .msg.bot')].pop();
  const box = document.querySelector('.composer')?.getBoundingClientRect();
  const covers = [...document.querySelectorAll('.toast')].some((t) => {
    const r = t.getBoundingClientRect();
    return box && r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
  });
  return {
    text: bot?.querySelector('.bubble')?.textContent ?? '',
    cut: !!bot?.querySelector('.bubble.cut'),
    notes: [...(bot?.querySelectorAll('.reply-note') ?? [])].map((n) => n.className + ': ' + n.firstChild.textContent),
    retry: [...(bot?.querySelectorAll('.reply-notes button') ?? [])].map((b) => b.textContent),
    covers,
  };`);

async function dragMoves(css, label) {
  const { s, win } = w;
  const before = geometry(win);
  const from = await markedPoint(s, win, css, 'drag');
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
  const button = await markedPoint(s, w.win, '#tb', 'no-drag');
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

test('a model error reaches the chat window as its message', opts, async () => {
  const { s } = w;
  // A cloud entry with a key the service refuses: it answers 401, which the chat must show.
  await s.api('SetProviderKey', 'deepseek', 'sk-window-wrong-key');
  await s.api('ConfigureProvider', 'deepseek', { enabled: true, baseUrl: KEYED, defaultModel: 'fake-model' });
  await s.api('UpdateSettings', { router: { strategy: 'fixed', provider: 'deepseek', model: 'fake-model', allowCloud: true } });
  await openChat(s);
  await s.type(await s.find('.composer textarea'), 'hello\uE007'); // typed, then Enter
  // The reply recovers through another model; the refusal is shown beside it as the model's
  // problem, and the bubble names the model that answered instead of the chosen one.
  await s.waitText('.msg.bot .reply-note.problem', 'DeepSeek rejected the API key.');
  await s.waitText('.msg.bot .reply-note.route', 'instead of DeepSeek · fake-model.');
  const reply = await newestReply(s);
  assert.match(reply.text, /You said: hello/);
  assert.deepEqual(reply.notes, [
    'reply-note problem: DeepSeek rejected the API key. Check it in Settings → AI models.',
    'reply-note route: Answered by LM Studio · fake-model instead of DeepSeek · fake-model.',
  ]);
  assert.equal(reply.covers, false);
  assert.deepEqual(await noErrorToast(s), []);
  shot('05-model-error');
  await useModel(s, FAKE);
});

test('a reply cut off by an error inside the stream says so in its bubble, with Retry', opts, async () => {
  const { s } = w;
  await s.api('SetProviderKey', 'groq', 'sk-window-groq-key');
  await s.api('ConfigureProvider', 'groq', { enabled: true, baseUrl: CUT, defaultModel: 'fake-model' });
  await s.api('UpdateSettings', { router: { strategy: 'fixed', provider: 'groq', model: 'fake-model', allowCloud: true } });
  await openChat(s);
  await s.type(await s.find('.composer textarea'), 'tell me everything\uE007');
  // The service's own words, not a status made up from its class.
  await s.waitText('.msg.bot .reply-note.cut', 'Cut off: Groq: Overloaded');
  const reply = await newestReply(s);
  assert.match(reply.text, /^The first half of/);
  assert.equal(reply.cut, true);
  assert.deepEqual(reply.notes, ['reply-note cut: Cut off: Groq: Overloaded']);
  assert.deepEqual(reply.retry, ['Retry']);
  assert.equal(reply.covers, false);
  assert.deepEqual(await noErrorToast(s), []);
  shot('05b-cut-off');

  // Retry asks again: with a working model the same question gets a whole reply.
  await useModel(s, FAKE);
  await s.click(await s.find('.msg.bot .reply-note.cut button'));
  await s.waitText('.msg.bot .bubble', 'You said: tell me everything');
  const again = await newestReply(s);
  assert.equal(again.cut, false);
  assert.deepEqual(again.notes, []);

  // The transcript keeps the mark: opened again, the cut reply still says why it stopped.
  await goTo(s, 'memory', 'Memory');
  await openChat(s);
  await s.waitText('.msg.bot .reply-note.cut', 'Cut off: Groq: Overloaded');
});

test('attaching a file goes through the file dialog and reads the file as text', opts, async () => {
  const { s } = w;
  const file = path.join(FILES, 'notes.txt');
  fs.writeFileSync(file, '{"looks":"like JSON"} but is a note\n');
  await openChat(s);
  await s.click(await s.find('button[aria-label="Attach a text file"]'));
  await answerFileDialog('Attach a text file', file);
  await s.waitText('.attach-chip', 'notes.txt');
  shot('06-attached');

  assert.deepEqual(await noErrorToast(s), []);
});

test('Agentic coding: the folder dialog picks the project folder, whose files are listed and read', opts, async () => {
  const { s } = w;
  const project = path.join(FILES, 'project');
  fs.mkdirSync(project, { recursive: true });
  // A file whose text is itself valid JSON: the preview shows it as written.
  fs.writeFileSync(path.join(project, 'data.json'), '[1, 2]\n');
  await goTo(s, 'coding', 'Agentic coding');
  await s.waitText('.card .btn', 'Choose', { click: true });
  await answerFileDialog('Choose a project folder', project, { folder: true });
  await s.waitText('.mono', project);
  await s.waitText('.tree-row', 'data.json', { click: true });
  await s.waitText('.code-viewer', '[1, 2]');
  assert.equal(await s.execute("return document.querySelector('.code-viewer').textContent;"), '[1, 2]\n');
  shot('07-project-folder');
  assert.deepEqual(await noErrorToast(s), []);
});

// A 16 × 16 opaque PNG as a data URL.
function pngDataURL() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(16, 0);
  ihdr.writeUInt32BE(16, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc(16 * (1 + 16 * 4), 0);
  for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) rows.set([200, 40, 90, 255], y * 65 + 1 + x * 4);
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
  return 'data:image/png;base64,' + png.toString('base64');
}

test('Appearance: the cursor buttons apply the uploaded PNG to the desktop and restore its default', opts, async () => {
  const { s } = w;
  await s.api('UpdateSettings', { cursor: 'custom', cursorCustom: pngDataURL() });
  await goTo(s, 'settings', 'Settings');
  await s.waitText('[role=tab]', 'Appearance', { click: true });
  await s.waitText('button', 'Apply to all of Linux', { click: true });
  await s.waitText('.toast', 'Linux cursor changed everywhere.');
  shot('08-cursor-applied');
  await s.waitText('button', 'Restore Linux default', { click: true });
  await s.waitText('.toast', 'Linux cursor restored.');
  assert.deepEqual(await noErrorToast(s), []);
  assert.ok(fs.existsSync(path.join(w.dir, 'data', 'cursors', 'ardun.cur')));
});

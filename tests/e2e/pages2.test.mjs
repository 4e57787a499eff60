// The Memory, Library (notes and reminders), Knowledge graph and Agentic coding pages and the
// command palette in Chromium against the development server. Independent of the other test
// files: the data folder may be fresh or already set up (with the PIN the main tests set), so
// the set-up below brings it to an unlocked, set-up state through the bound interface, and
// every test works on records it made itself, with names no other test uses.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BASE, SKIP, api, launch, openMain } from './helper.mjs';

const PIN = process.env.ARDUN_E2E_PIN ?? '2468';
const SHOTS = process.env.ARDUN_E2E_SHOTS;
const opts = { skip: SKIP, timeout: 120000 };
let b;

before(async () => {
  if (SKIP) return;
  const init = await api('Init');
  if (init?.locked) await api('Unlock', PIN);
  const settings = await api('GetSettings');
  if (!settings.setupDone) await api('CompleteSetup', 'Mira', 'Ardun', 'light', '', false);
  b = await launch();
  await openMain(b.page);
  await b.page.waitForSelector('#tb', { timeout: 20000 });
});
after(async () => {
  await b?.close();
});

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
}

// Opens a page through the page-internal navigation event, as other pages do.
async function goTo(page, id, heading) {
  await page.evaluate((to) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: to })), id);
  await page.waitForSelector(`.page-head h2 >> text=${heading}`);
}

const dialog = '.dialog';
const clickDialog = (page, label) => page.click(`${dialog} .dialog-actions button >> text="${label}"`);

test('memory: add, edit, search and forget an entry', opts, async () => {
  const { page } = b;
  await goTo(page, 'memory', 'Memory');
  await page.waitForSelector('.stat >> text=/^Total · /');
  const first = 'My e2e cat is called Pixelwort and loves tuna';
  await page.click('.page-actions button >> text=Add memory');
  await page.waitForSelector(`${dialog} >> text=Add memory`);
  await page.fill(`${dialog} textarea`, first);
  await page.selectOption(`${dialog} select`, 'preference');
  await clickDialog(page, 'Save');
  await page.waitForSelector('.toast >> text=Memory saved');
  const item = page.locator('.memory-item', { hasText: 'Pixelwort' });
  await item.waitFor();
  assert.match(await item.locator('.muted').textContent(), /^preference · importance 0\.60 · /);

  await item.locator('[aria-label=Edit]').click();
  await page.waitForSelector(`${dialog} >> text=Edit memory`);
  assert.equal(await page.locator(`${dialog} select`).isDisabled(), true, 'the kind of an entry does not change');
  await page.fill(`${dialog} textarea`, 'My e2e cat is called Pixelwort and loves salmon');
  await clickDialog(page, 'Save');
  await page.waitForSelector('.memory-item >> text=loves salmon');

  // The filter chip and the search: only that kind is asked for, and a score is shown.
  await page.click('.chips button >> text=Preference');
  await page.fill('input[placeholder^="Search memories"]', 'Pixelwort salmon');
  await page.waitForSelector('.memory-item >> text=/ · match \\d\\.\\d\\d/');
  await shot(page, 'memory-search');
  await page.fill('input[placeholder^="Search memories"]', '');
  // The cleared search redraws the list after its debounce: wait for the redraw (no scores)
  // so the click does not land on a row that is about to be replaced.
  await page.waitForSelector('.memory-item >> text=/ · match \\d/', { state: 'detached' });
  await item.waitFor();

  await item.locator('[aria-label=Delete]').click();
  await page.waitForSelector(`${dialog} >> text=Forget this memory?`);
  await clickDialog(page, 'Forget');
  await item.waitFor({ state: 'detached' });
  const left = await api('MemorySearch', 'Pixelwort', [], 10);
  assert.ok(!left.some((e) => e.content.includes('Pixelwort')));
});

test('notes: add, edit, search and delete', opts, async () => {
  const { page } = b;
  await goTo(page, 'library', 'Library');
  await page.click('.tabs button >> text=Notes');
  await page.click('button >> text=New note');
  await page.fill(`${dialog} input`, 'E2E groceries');
  await page.fill(`${dialog} textarea`, 'oat milk\nbasil');
  await clickDialog(page, 'Save');
  const note = page.locator('.note', { hasText: 'E2E groceries' });
  await note.waitFor();
  assert.match(await note.locator('.muted').textContent(), /^Updated /);

  await note.locator('[aria-label=Edit]').click();
  await page.waitForSelector(`${dialog} >> text=Edit note`);
  assert.equal(await page.inputValue(`${dialog} input`), 'E2E groceries');
  await page.fill(`${dialog} textarea`, 'oat milk\nbasil\nlemons');
  await clickDialog(page, 'Save');
  await page.waitForSelector('.note >> text=lemons');

  await page.fill('input[placeholder="Search notes…"]', 'lemons');
  await page.waitForFunction(() => [...document.querySelectorAll('.note')].every((n) => n.textContent.includes('lemons')));
  await shot(page, 'library-notes');
  await note.locator('[aria-label=Delete]').click();
  await page.waitForSelector(`${dialog} >> text=Delete note?`);
  await clickDialog(page, 'Delete');
  await note.waitFor({ state: 'detached' });
  assert.equal((await api('NotesList', 'E2E groceries')).length, 0);
});

test('reminders: a refused time keeps the fields, Enter adds, cancel, and a due one toasts', opts, async () => {
  const { page } = b;
  await goTo(page, 'library', 'Library');
  await page.click('.tabs button >> text=Reminders');
  const what = page.locator('input[aria-label="Remind me to"]');
  const when = page.locator('input[placeholder^="at 6pm"]');

  await what.fill('E2E never');
  await when.fill('when pigs fly over the moon');
  await page.click('button >> text=Add reminder');
  await page.waitForSelector('.toast.err');
  assert.equal(await what.inputValue(), 'E2E never');
  assert.equal(await when.inputValue(), 'when pigs fly over the moon');

  await what.fill('E2E cancel me');
  await when.fill('in 2 hours');
  await when.press('Enter');
  await page.waitForSelector('.toast >> text=Reminder set');
  assert.equal(await what.inputValue(), '');
  const pending = page.locator('.reminder', { hasText: 'E2E cancel me' });
  await pending.waitFor();
  assert.match(await pending.locator('.muted').textContent(), / · in (2 h|1\d\d min)$/);
  await pending.locator('button >> text=Cancel').click();
  await pending.waitFor({ state: 'detached' });

  await what.fill('E2E drink water');
  await when.fill(process.env.ARDUN_DEV_REMINDER_WHEN ?? 'in 5 seconds');
  await page.click('button >> text=Add reminder');
  await page.waitForSelector('.reminder >> text=E2E drink water');
  await shot(page, 'library-reminders');
  // The scheduler looks for due reminders every 10 seconds.
  await page.waitForSelector('.toast:has(.toast-title:text-is("Reminder")) >> text=E2E drink water', { timeout: 60000 });

  await page.click('.tab-view [role=switch]');
  const done = page.locator('.reminder', { hasText: 'E2E drink water' });
  await done.locator('.tag >> text=done').waitFor();
  assert.equal(await done.locator('button >> text=Cancel').count(), 0);
});

// A graph of n concepts, each linked to two earlier ones.
function bigGraph(n) {
  const nodes = [];
  const edges = [];
  for (let i = 0; i < n; i++) {
    nodes.push({ id: 'concept' + i, freq: 1 + (i % 23) });
    if (i > 0) edges.push({ a: 'concept' + i, b: 'concept' + Math.floor(i / 2), w: (i % 5) / 4 });
    if (i > 2) edges.push({ a: 'concept' + i, b: 'concept' + (i - 3) });
  }
  return { nodes, edges };
}

// Whether the canvas holds any painted pixel.
const painted = () => {
  const c = document.querySelector('.graph-canvas');
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
  return false;
};

test('knowledge graph: tiles, an empty graph, then 300 nodes that render and still answer', opts, async () => {
  const { page } = b;
  await goTo(page, 'graph', 'Knowledge graph');
  await page.waitForSelector('.stat >> text=Knowledge items');
  await page.waitForSelector('.stat >> text=/^Level \\d+$/');
  await page.waitForFunction(painted);

  await page.route('**/api/BriselGraph', (route) => route.fulfill({ json: { result: bigGraph(300), error: '' } }));
  await page.click('.page-actions button >> text=Learn now');
  await page.waitForSelector('.toast >> text=/^Consolidated: \\{/');
  await page.waitForTimeout(1500);
  assert.ok(await page.evaluate(painted));
  await shot(page, 'knowledge-graph');
  const box = await page.locator('.graph-canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 30; i++) await page.mouse.wheel(0, -100);
  // Drag from the centre: a node or the view moves, and the page keeps answering.
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 80, box.y + box.height / 2 + 40, { steps: 5 });
  await page.mouse.up();
  await page.fill('input[placeholder="Search what Brisel knows…"]', 'anything at all');
  await page.waitForSelector('.item-list >> text=/Nothing learned yet|Nothing Brisel knows matches|weight/');
  await shot(page, 'knowledge-graph-zoomed');
  assert.equal(await page.evaluate(() => document.querySelectorAll('.graph-canvas').length), 1);
  await page.unroute('**/api/BriselGraph');

  // Leaving while the first calls still run starts no drawing afterwards: the late answer
  // finds the page gone.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/BriselGraph', async (route) => {
    await held;
    await route.fulfill({ json: { result: bigGraph(10), error: '' } });
  });
  await goTo(page, 'memory', 'Memory');
  await goTo(page, 'graph', 'Knowledge graph');
  await goTo(page, 'memory', 'Memory');
  release();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.graph-canvas').count(), 0);
  await page.unroute('**/api/BriselGraph');
});

test('palette: one instance, libr ranks Library first, Enter opens it, Escape closes, a conversation opens', opts, async () => {
  const { page } = b;
  const conv = await api('NewConversation', 'E2E palette trip');
  await goTo(page, 'memory', 'Memory');
  await page.keyboard.press('Control+Shift+P');
  await page.keyboard.press('Control+Shift+P');
  await page.waitForSelector('.palette .palette-item');
  assert.equal(await page.locator('.palette').count(), 1);
  // Empty query: the actions come first.
  assert.equal(await page.locator('.palette-item .palette-name').first().textContent(), 'New chat');
  await page.keyboard.type('libr');
  await page.waitForFunction(() => document.querySelector('.palette-item.on .palette-name')?.textContent === 'Library');
  await shot(page, 'palette');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.page-head h2 >> text=Library');
  assert.equal(await page.locator('.palette').count(), 0);

  await page.click('[aria-label="Command palette (Ctrl+Shift+P)"]');
  await page.waitForSelector('.palette');
  await page.keyboard.type('zzqqxx');
  await page.waitForSelector('.palette >> text=Nothing matches that');
  // The field keeps the focus.
  await page.evaluate(() => document.querySelector('.sidebar button')?.focus());
  await page.waitForFunction(() => document.activeElement?.classList.contains('palette-input'));
  await page.keyboard.press('Escape');
  await page.waitForSelector('.palette', { state: 'detached' });
  await page.waitForSelector('.page-head h2 >> text=Library');

  // A conversation: the chat page with that conversation open.
  await page.keyboard.press('Control+Shift+P');
  await page.keyboard.type('palette trip');
  await page.waitForSelector('.palette-item.on >> text=Conversation');
  await page.click('.palette-item.on');
  await page.waitForSelector('.nav-item.on >> text=Chat');
  await page.click('text=History');
  await page.waitForSelector('.popover .conv.on >> text=E2E palette trip');
  await page.keyboard.press('Escape');
  await api('DeleteConversation', conv.id);
});

test('agentic coding: the fixture tree, a preview, and an auto-mode run through the fake model', opts, async () => {
  const { page } = b;
  const [root] = (await api('GetSettings')).allowedRoots ?? [];
  assert.ok(root, 'the development server has an allowed folder');
  const project = path.join(root, 'e2e-project');
  fs.mkdirSync(path.join(project, 'src', 'lib'), { recursive: true });
  fs.writeFileSync(path.join(project, 'README.md'), '# Fixture project\nHello from the fixture.\n');
  fs.writeFileSync(path.join(project, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  fs.writeFileSync(path.join(project, 'src', 'lib', 'util.c'), 'int util(void) { return 1; }\n');

  await page.evaluate((dir) => sessionStorage.setItem('ardun.codeFolder', dir), project);
  await goTo(page, 'coding', 'Agentic coding');
  await page.waitForSelector(`.mono >> text="${project}"`);
  const row = page.locator('.tree-row', { hasText: 'util.c' });
  await row.waitFor();
  assert.equal(await row.evaluate((el) => el.style.paddingLeft), '30px');
  await page.click('.tree-row >> text=README.md');
  await page.waitForSelector('.code-viewer >> text=Hello from the fixture.');

  // Without a task: refused on the page.
  await page.click('button >> text=Run task');
  await page.waitForSelector('.toast.err >> text=Describe the task');

  await page.click('.coding-right .seg button >> text=/^Auto$/i');
  await page.fill('.coding-right textarea', 'write the file notes.txt');
  await page.click('button >> text=Run task');
  await page.waitForSelector('button >> text=Working… (click to stop)');
  await page.waitForSelector('.coding-steps .step:has(.dot.ok) >> text=fs.write', { timeout: 60000 });
  await page.waitForSelector('.coding-summary');
  await page.waitForSelector('button >> text=Run task');
  await shot(page, 'agentic-coding');

  // The button during a run sends Stop and nothing else.
  await page.fill('.coding-right textarea', 'Write a long story about a compiler, at least twenty paragraphs.');
  await page.click('button >> text=Run task');
  await page.waitForSelector('button >> text=Working… (click to stop)');
  const sent = [];
  const record = (req) => {
    const m = /\/api\/(\w+)$/.exec(new URL(req.url()).pathname);
    if (m) sent.push(m[1]);
  };
  page.on('request', record);
  await page.click('button >> text=Working… (click to stop)');
  await page.waitForSelector('button >> text=Run task', { timeout: 60000 });
  page.off('request', record);
  // Other pages poll on their own timers (BriselStats and the like); of what the button can
  // send, only Stop went.
  const acted = sent.filter((m) => m === 'Stop' || m === 'AgenticCoding');
  assert.deepEqual(acted, ['Stop']);

  // Navigating away and back shows an idle page; the folder stays.
  await goTo(page, 'memory', 'Memory');
  await goTo(page, 'coding', 'Agentic coding');
  await page.waitForSelector(`.mono >> text="${project}"`);
  assert.equal(await page.locator('.coding-steps .step').count(), 0);
  fs.rmSync(project, { recursive: true, force: true });
});

test('these pages raised no script error', opts, () => {
  assert.deepEqual(b.errors, []);
});

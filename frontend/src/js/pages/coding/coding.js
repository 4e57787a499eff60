// The Agentic coding page: pick a project folder, browse and preview its files, and give the
// assistant a task it carries out inside that folder in the agent mode chosen here; the run's
// tool steps and summary are shown. The folder lives in the page's session storage, so it
// survives navigation but not a restart.
// Calls: ChooseFolder, ListFolder, ReadTextFile, AgenticCoding, Stop.
// Events: none.

import { S, call, guard, assistantName } from '../../core/state.js';
import { h, icon, mount, toast, markdown, seg, showDirectionControls } from '../../kit/dom.js';
import { shell } from '../../kit/pagekit.js';
import * as seam from '../../core/seams.js';
import { message } from '../../kit/words.js';

export const FOLDER_KEY = 'ardun.codeFolder';
export const MAX_TREE_ROWS = 1500;

// The rows of the tree: the first 1500 entries with their indent in pixels and their label, and
// how many more there are.
export function treeRows(entries) {
  const all = entries ?? [];
  const rows = all.slice(0, MAX_TREE_ROWS).map((e) => {
    const depth = String(e.rel ?? '').split('/').filter(Boolean).length || 1;
    return { entry: e, indent: 6 + 12 * (depth - 1), label: (e.dir ? '▸ ' : '') + (e.name ?? '') };
  });
  return { rows, more: Math.max(0, all.length - MAX_TREE_ROWS) };
}

// One step's line: the output or the error, cut to 400 characters.
export const stepText = (step) => String((step?.ok ? step.output : step?.error || step?.output) ?? '').slice(0, 400);

const storage = () => {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null; // storage refused by the browser: the folder is then not remembered
  }
};

export function codingPage(main) {
  let folder = storage()?.getItem(FOLDER_KEY) ?? '';
  let mode = 'act';
  let running = false;
  let selected = '';
  let left = false;

  const folderLine = h('div', { class: 'grow mono' });
  const tree = h('div', { class: 'file-tree' });
  const viewer = h('pre', { class: 'code-viewer selectable' }, 'Select a file to preview it.');
  const steps = h('div', { class: 'steps coding-steps' });
  const output = h('div', { class: 'coding-output' });
  const task = h('textarea', { rows: 4, maxlength: 8000, placeholder: 'e.g. Add input validation to the signup form and run the tests' });
  const runBtn = h('button', { type: 'button', class: 'btn primary', onclick: () => run() });
  const modes = (S.init?.modes ?? []).map((m) => [m.id, m.label ?? m.id]);

  const paintFolder = () => (folderLine.textContent = folder || 'No folder selected');
  const paintButton = () => (running
    ? mount(runBtn, h('span', { class: 'spin' }), 'Working… (click to stop)')
    : mount(runBtn, icon('play', 16), 'Run task'));

  async function loadTree() {
    if (!folder) return mount(tree, h('div', { class: 'empty muted' }, 'Choose a project folder'));
    let entries;
    try {
      entries = await call('ListFolder', folder, true);
    } catch (err) {
      if (!left) mount(tree, h('div', { class: 'bad' }, message(err)));
      return;
    }
    if (left) return;
    const { rows, more } = treeRows(entries);
    mount(tree, rows.map(({ entry, indent, label }) => h('div', {
      class: `tree-row${entry.dir ? ' dir' : ''}${entry.path === selected ? ' on' : ''}`,
      title: showDirectionControls(entry.rel), dir: 'auto', style: { paddingLeft: indent + 'px' }, dataset: { path: entry.path },
      onclick: (e) => {
        if (entry.dir) return;
        selected = entry.path;
        for (const r of tree.querySelectorAll('.tree-row.on')) r.classList.remove('on');
        e.currentTarget.classList.add('on');
        preview(entry.path);
      },
    }, showDirectionControls(label))), more ? h('div', { class: 'muted small' }, `…and ${more} more`) : null);
  }

  async function preview(path) {
    viewer.textContent = '';
    try {
      const text = await call('ReadTextFile', path);
      if (!left && selected === path) viewer.textContent = text ?? '';
    } catch (err) {
      if (!left && selected === path) viewer.textContent = message(err);
    }
  }

  async function choose() {
    const picked = await guard(() => call('ChooseFolder', 'Choose a project folder'));
    if (!picked) return;
    folder = picked;
    storage()?.setItem(FOLDER_KEY, folder);
    paintFolder();
    loadTree();
  }

  async function run() {
    if (running) {
      call('Stop').catch(() => {});
      return;
    }
    if (!folder) return void toast('Choose a project folder first', { error: true });
    const text = task.value.trim();
    if (!text) return void toast('Describe the task', { error: true });
    running = true;
    paintButton();
    mount(steps);
    mount(output);
    try {
      const result = await call('AgenticCoding', folder, text, mode);
      if (left) return;
      mount(steps, (result?.steps ?? []).map((s) => h('div', { class: 'step' }, h('span', { class: s.ok ? 'dot ok' : 'dot bad' }), h('b', {}, s.tool ?? ''), h('span', { class: 'step-text' }, stepText(s)))));
      const summary = String(result?.text ?? '');
      mount(output, h('div', { class: 'card selectable coding-summary' }, summary ? markdown(summary) : '(no summary)'));
      seam.playSound('success');
      loadTree();
    } catch (err) {
      if (left) return;
      mount(output, h('div', { class: 'card bad' }, message(err)));
      seam.playSound('error');
    } finally {
      running = false;
      if (!left) paintButton();
    }
  }

  const { body } = shell(main, 'Agentic coding', assistantName() + ' reads, edits, builds and tests code inside a project folder you choose.');
  body.className += ' stack';
  mount(body,
    h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('b', {}, 'Project folder')),
      h('div', { class: 'row' }, icon('folder', 16), folderLine,
        h('button', { type: 'button', class: 'btn', onclick: choose }, icon('folder', 16), 'Choose'),
        h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Reload files', title: 'Reload files', onclick: () => loadTree() }, icon('refresh', 16)))),
    h('div', { class: 'coding-grid' },
      h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('b', {}, 'Files')), tree),
      h('div', { class: 'coding-right' },
        h('div', { class: 'card' },
          h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Task'), task),
          seg(modes, mode, (id) => (mode = id)),
          h('div', { class: 'row' }, runBtn),
          h('p', { class: 'muted small' }, 'Act mode asks before writing files or running commands. Auto mode runs without asking — use with care.')),
        steps, output,
        h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('b', {}, 'Preview')), viewer))));
  paintFolder();
  paintButton();
  loadTree();
  return () => {
    left = true;
  };
}

// The Library page's Documents view: the toolbar (search, import, export, restore, new), the
// document list (full-text search while typing), the reading dialog with the access history,
// and the editor. Every read and change is logged by the library itself.
// Calls: LibList, LibSearch, LibGet, LibSave, LibDelete, LibHistory, LibImportFile, LibExport,
// LibImport.
// Events: none.

import { call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, field, debounce } from '../../kit/dom.js';
import { SEARCH_DELAY_MS, docListCall, docMeta, historyLines, saveCall } from './library_docs_logic.js';
import { message } from '../../kit/words.js';

// Draws the Documents view into `view`; returns its cleanup.
export function docsView(view) {
  let left = false;
  let generation = 0;
  const list = h('div', { class: 'item-list lib-docs' });
  const search = h('input', {
    type: 'search', placeholder: 'Full-text search…', 'aria-label': 'Search documents',
    oninput: debounce(() => reload(), SEARCH_DELAY_MS),
  });

  async function reload() {
    if (left || !view.isConnected) return; // a late keystroke's timer after the view was left
    const mine = ++generation;
    const [method, arg] = docListCall(search.value);
    let docs;
    try {
      docs = await (method === 'LibSearch' ? call('LibSearch', arg) : call('LibList', arg));
    } catch (err) {
      if (!left && mine === generation) mount(list, h('div', { class: 'bad' }, message(err)));
      return;
    }
    if (left || mine !== generation) return;
    if (!docs?.length) return mount(list, h('div', { class: 'empty muted' }, 'No documents yet'));
    mount(list, docs.map(row));
  }

  function row(d) {
    return h('button', { type: 'button', class: 'card item lib-doc', dataset: { id: d.id }, onclick: () => open(d) },
      icon('file', 18),
      h('div', { class: 'item-main' },
        h('b', { class: 'lib-title' }, d.title ?? ''),
        d.snippet ? h('div', { class: 'muted small lib-snippet' }, d.snippet) : null,
        h('div', { class: 'muted small' }, docMeta(d)),
        d.tags?.length ? h('div', { class: 'chips' }, d.tags.map((t) => h('span', { class: 'chip static' }, '#' + t))) : null));
  }

  async function open(d) {
    let doc;
    try {
      doc = await call('LibGet', d.id);
    } catch (err) {
      return void toast(message(err), { error: true });
    }
    let history;
    try {
      history = await call('LibHistory', d.id);
    } catch {
      history = [];
    }
    const lines = historyLines(history);
    const body = h('div', { class: 'lib-read' },
      h('div', { class: 'lib-content selectable' }, doc?.content ?? ''),
      h('details', { class: 'lib-history' },
        h('summary', {}, `Access history (${lines.length})`),
        lines.map((l) => h('div', { class: 'muted small' }, l))));
    const answer = await modal(doc?.title || d.title || '', body, [
      { label: 'Delete', kind: 'danger', value: 'delete' },
      { label: 'Edit', value: 'edit' },
      { label: 'Close', kind: 'primary', value: 'close' },
    ], { wide: true });
    if (answer === 'edit') return editor(doc);
    if (answer === 'delete') {
      if (!(await confirmBox('Delete document?', doc?.title ?? '', 'Delete', true))) return;
      await guard(() => call('LibDelete', d.id));
      reload();
    }
  }

  function editor(doc) {
    const title = h('input', { type: 'text', maxlength: 200, value: doc?.title ?? '' });
    const tags = h('input', { type: 'text', placeholder: 'work, ideas', value: (doc?.tags ?? []).join(', ') });
    const content = h('textarea', { rows: 14, value: doc?.content ?? '' });
    const body = h('div', { class: 'lib-editor' }, field('Title', title), field('Tags', tags), field('Content', content));
    return modal(doc?.id ? 'Edit document' : 'New document', body, [
      { label: 'Cancel', value: false },
      { label: 'Save', kind: 'primary', run: async () => {
        const [method, ...args] = saveCall(doc, title.value, content.value, tags.value);
        try {
          await call(method, ...args);
        } catch (err) {
          toast(message(err), { error: true });
          return false; // the dialog stays open with what was typed
        }
        toast('Saved');
        reload();
        return true;
      } },
    ], { wide: true });
  }

  const toolbar = h('div', { class: 'row lib-tools' },
    h('button', { type: 'button', class: 'btn', onclick: async () => {
      const doc = await guard(() => call('LibImportFile'));
      if (doc?.id) {
        toast('Imported ' + (doc.title ?? ''));
        reload();
      }
    } }, icon('upload', 16), 'Import file'),
    h('button', { type: 'button', class: 'btn', onclick: async () => {
      const text = await guard(() => call('LibExport'));
      if (text) toast(text);
    } }, icon('download', 16), 'Export'),
    h('button', { type: 'button', class: 'btn', onclick: async () => {
      const text = await guard(() => call('LibImport'));
      if (text) {
        toast(text);
        reload();
      }
    } }, 'Restore'),
    h('button', { type: 'button', class: 'btn primary', onclick: () => editor(null) }, icon('plus', 16), 'New'));

  view.append(h('section', { class: 'card lib-card' }, h('div', { class: 'row lib-bar' }, search, toolbar)), list);
  reload();
  return () => {
    left = true;
  };
}

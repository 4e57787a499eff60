// The Memory page: what the assistant's long-term memory holds, as counts per kind, a list that
// can be filtered by kind or searched, dialogs to add, edit and forget entries, and the merge of
// duplicates.
// Calls: MemoryStats, MemoryList, MemorySearch, MemoryAdd, MemoryUpdate, MemoryDelete,
// MemoryConsolidate.
// Events: none.

import { assistantName, call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, field, select, ago, debounce } from '../../kit/dom.js';
import { shell, stat } from '../../kit/pagekit.js';
import { message } from '../../kit/words.js';

// The five kinds ("tiers") in their order, with their colours.
/** @type {ReadonlyArray<[string, string]>} */
export const MEMORY_KINDS = Object.freeze([
  ['episodic', '#FF7FAE'], ['semantic', '#7C6CF0'], ['procedural', '#3DB6F0'], ['preference', '#FFB35C'], ['fact', '#2FB871'],
]);
const COLOURS = new Map(MEMORY_KINDS);
export const kindColour = (kind) => COLOURS.get(kind) ?? '#999';
const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// The meta line of one entry.
export function entryMeta(e, now = Date.now()) {
  let line = `${e.kind ?? ''} · importance ${(Number(e.importance) || 0).toFixed(2)} · ${e.source || 'user'} · ${ago(e.created, now)}`;
  if (e.hits > 0) line += ` · used ${e.hits}×`;
  if (typeof e.score === 'number') line += ` · match ${e.score.toFixed(2)}`;
  return line;
}

// The list call for the page state: [method, ...arguments].
export function listCall(kind, query) {
  return query ? ['MemorySearch', query, kind ? [kind] : [], 60] : ['MemoryList', kind, 100, 0];
}

export function memoryPage(main) {
  let kind = '';
  let query = '';
  let left = false;
  let generation = 0;
  const tiles = h('div', { class: 'stats-row six' });
  const chips = h('div', { class: 'chips' });
  const list = h('div', { class: 'item-list' });
  const search = h('input', {
    type: 'search', placeholder: 'Search memories (semantic + keyword)…',
    oninput: debounce(() => {
      query = search.value.trim();
      loadList();
    }, 250),
  });

  async function loadStats() {
    let st;
    try {
      st = await call('MemoryStats');
    } catch {
      return; // the tiles stay as they are
    }
    if (left || !st) return;
    const by = st.byKind ?? {};
    mount(tiles,
      stat((Number(st.total) || 0).toLocaleString(), 'Total · ' + (st.store ?? '')),
      MEMORY_KINDS.map(([k, c]) => {
        const tile = stat(String(by[k] ?? 0), k);
        tile.firstChild.style.color = c;
        return tile;
      }));
  }

  function drawFilter() {
    const chip = (id, label) => h('button', {
      type: 'button', class: id === kind ? 'chip active' : 'chip', 'aria-pressed': String(id === kind),
      onclick: () => {
        kind = id;
        drawFilter();
        loadList();
      },
    }, id ? h('span', { class: 'kind-dot', style: { background: kindColour(id) } }) : null, label);
    mount(chips, chip('', 'All'), MEMORY_KINDS.map(([k]) => chip(k, capital(k))));
  }

  async function loadList() {
    const mine = ++generation;
    mount(list, h('div', { class: 'empty' }, h('span', { class: 'spin' })));
    const [method, ...args] = listCall(kind, query);
    let entries;
    try {
      entries = await call(method, ...args);
    } catch (err) {
      if (!left && mine === generation) mount(list, h('div', { class: 'bad' }, message(err)));
      return;
    }
    if (left || mine !== generation) return;
    if (!entries?.length) {
      return mount(list, h('div', { class: 'empty muted' }, query ? 'No matching memories' : 'No memories yet. Chat with me and I’ll start remembering.'));
    }
    mount(list, entries.map(entryRow));
  }

  function entryRow(e) {
    return h('div', { class: 'card item memory-item', dataset: { id: e.id } },
      h('span', { class: 'kind-dot', style: { background: kindColour(e.kind) } }),
      h('div', { class: 'item-main' }, h('div', { class: 'item-text' }, e.content ?? ''), h('div', { class: 'muted small' }, entryMeta(e))),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Edit', title: 'Edit', onclick: () => editor(e) }, icon('edit', 16)),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Delete', title: 'Delete', onclick: async () => {
        if (!(await confirmBox('Forget this memory?', String(e.content ?? '').slice(0, 200), 'Forget', true))) return;
        await guard(() => call('MemoryDelete', e.id));
        reload();
      } }, icon('trash', 16)));
  }

  function reload() {
    if (left) return;
    loadList();
    loadStats();
  }

  function editor(entry) {
    const text = h('textarea', { rows: 4, maxlength: 8000, value: entry?.content ?? '' });
    const pick = select(MEMORY_KINDS.map(([k]) => k), entry?.kind ?? 'fact', null, { disabled: Boolean(entry) });
    let importance = entry ? Number(entry.importance) || 0 : 0.6;
    const shown = h('span', { class: 'muted small' }, importance.toFixed(2));
    const slider = h('input', { type: 'range', min: 0, max: 1, step: 0.05, value: String(importance), oninput: () => {
      importance = Number(slider.value);
      shown.textContent = importance.toFixed(2);
    } });
    const body = h('div', { class: 'form' }, field('Memory', text), field('Tier', pick), field('Importance', h('div', { class: 'row' }, slider, shown)));
    return modal(entry ? 'Edit memory' : 'Add memory', body, [
      { label: 'Cancel', value: false },
      { label: 'Save', kind: 'primary', run: async () => {
        if (entry) await call('MemoryUpdate', entry.id, text.value, importance);
        else await call('MemoryAdd', pick.value, text.value, importance);
        toast('Memory saved');
        reload();
        return true;
      } },
    ]);
  }

  const { body } = shell(main, 'Memory', `Everything ${assistantName()} remembers about you, organised in five tiers. Stored only on this PC.`, [
    h('button', { type: 'button', class: 'btn ghost', onclick: async () => {
      const r = await guard(() => call('MemoryConsolidate'));
      if (r === undefined) return;
      toast(`Scanned ${r?.scanned ?? 0}, merged ${r?.merged ?? 0} duplicates`);
      reload();
    } }, icon('refresh', 16), 'Consolidate'),
    h('button', { type: 'button', class: 'btn primary', onclick: () => editor(null) }, icon('plus', 16), 'Add memory'),
  ]);
  body.className += ' stack';
  mount(body, tiles, h('div', { class: 'card' }, search, chips), list);
  drawFilter();
  loadStats();
  loadList();
  return () => {
    left = true;
  };
}

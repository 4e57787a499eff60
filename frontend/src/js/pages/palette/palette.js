// The command palette: a keyboard-first search over pages, settings tabs, actions,
// conversations and capabilities, opened by `openPalette` (Ctrl+Shift+P or the title bar's
// search button). One palette at a time; matching and ordering live in `palette_logic`.
// Calls: Conversations, Features (cached together for 30 s), Lock.
// Events: none.

import { S, call } from '../../core/state.js';
import { h, icon, mount, toast } from '../../kit/dom.js';
import * as chat from '../chat/chat.js';
import * as seam from '../../core/seams.js';
import { PALETTE_PAGES, PALETTE_SETTINGS, fetchCache, listing } from './palette_logic.js';
import { message } from '../../kit/words.js';

// Both lists in one fetch; either failing counts as an empty list.
const lists = fetchCache(
  () => Promise.all([call('Conversations').catch(() => []), call('Features').catch(() => [])]),
  [[], []],
);

let current = null; // the open palette: {close}

function onChat(go, fn) {
  if (S.page === 'chat') return fn();
  go('chat');
  setTimeout(fn, 60);
}

// The items in their built order (so the live-camera label is current).
export function buildItems(go, convs = [], features = []) {
  const items = [];
  for (const [id, label, ic] of PALETTE_PAGES) items.push({ group: 'Page', icon: ic, name: label, action: () => go(id, true) });
  for (const [id, label] of PALETTE_SETTINGS) {
    items.push({ group: 'Settings', icon: 'sliders', name: 'Settings · ' + label, action: () => {
      S.settingsTab = id;
      go('settings', true);
    } });
  }
  items.push(
    { group: 'Action', icon: 'plus', name: 'New chat', hint: 'Ctrl+K', action: () => {
      chat.newChat();
      go('chat');
    } },
    { group: 'Action', icon: 'eye', name: 'Look at my screen', action: () => onChat(go, () => chat.lookAtScreen('')) },
    { group: 'Action', icon: 'camera', name: 'Look at my camera', action: () => onChat(go, () => chat.lookAtCamera('')) },
    { group: 'Action', icon: 'live', name: chat.liveOn() ? 'Turn off live camera' : 'Turn on live camera', action: () => onChat(go, () => chat.setLive(!chat.liveOn())) },
    { group: 'Action', icon: 'stop', name: 'Stop speaking', hint: 'Esc', action: () => seam.stopSpeaking() },
  );
  if (S.init?.hasPin) {
    items.push({ group: 'Action', icon: 'lock', name: 'Lock Ardun', hint: 'Ctrl+L', action: () => call('Lock').catch((e) => toast(message(e), { error: true })) });
  }
  for (const c of convs ?? []) {
    items.push({ group: 'Conversation', icon: 'history', name: c?.title || 'Untitled', action: () => {
      chat.openConversation(c.id);
      go('chat');
    } });
  }
  for (const f of features ?? []) {
    items.push({ group: 'Capability', icon: 'bee', name: String(f?.name ?? ''), hint: f?.category, action: () => {
      S.advancedTab = 'features';
      go('advanced', true);
    } });
  }
  return items;
}

// Opens the palette with the navigation function (or a context holding it as `go`); does
// nothing while one is open.
export function openPalette(nav) {
  if (current) return;
  const go = typeof nav === 'function' ? nav : nav?.go;
  if (typeof go !== 'function') return;
  let shown = [];
  let selected = 0;
  let generation = 0;

  const input = h('input', {
    type: 'text', class: 'palette-input', placeholder: 'Search pages, settings, conversations, actions…',
    autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Search',
    oninput: () => paint(),
    onkeydown: (e) => {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        if (!shown.length) return;
        selected = (selected + (e.key === 'ArrowDown' ? 1 : -1) + shown.length) % shown.length;
        mark();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        run(shown[selected]);
      }
    },
  });
  const list = h('div', { class: 'palette-list', role: 'listbox' });
  const box = h('div', { class: 'palette', role: 'dialog', 'aria-label': 'Command palette' },
    h('div', { class: 'palette-head' }, icon('search', 16), input, h('span', { class: 'tag' }, 'Esc')), list);
  const backdrop = h('div', { class: 'palette-back', onpointerdown: (e) => {
    if (e.target === backdrop) close();
  } }, box);

  function mark() {
    [...list.children].forEach((row, i) => {
      row.classList.toggle('on', i === selected);
      row.setAttribute('aria-selected', String(i === selected));
      if (i === selected) row.scrollIntoView?.({ block: 'nearest' });
    });
  }

  async function paint() {
    const mine = ++generation;
    const [convs, features] = await lists();
    if (mine !== generation || current !== me) return;
    const items = buildItems(go, convs, features);
    const recent = items.filter((it) => it.group === 'Conversation');
    shown = listing(input.value, items, recent);
    selected = 0;
    if (!shown.length) return mount(list, h('div', { class: 'empty muted' }, 'Nothing matches that'));
    mount(list, shown.map((it, i) => h('div', {
      class: 'palette-item', role: 'option',
      onpointermove: () => {
        if (selected === i) return;
        selected = i;
        mark();
      },
      onclick: () => run(it),
    }, icon(it.icon || 'spark', 16), h('span', { class: 'grow palette-name' }, it.name),
    it.hint ? h('span', { class: 'muted small' }, it.hint) : null, h('span', { class: 'tag' }, it.group))));
    mark();
  }

  function run(item) {
    if (!item) return;
    close();
    try {
      const r = item.action();
      if (r && typeof r.catch === 'function') r.catch((e) => toast(message(e), { error: true }));
    } catch (err) {
      toast(message(err), { error: true });
    }
  }

  // Escape closes the palette before any other key handler of the window sees it.
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    close();
  };
  // The search field keeps the focus while the palette is open.
  const onFocus = (e) => {
    if (e.target !== input) setTimeout(() => current === me && input.focus(), 0);
  };
  function close() {
    if (current !== me) return;
    current = null;
    generation++;
    window.removeEventListener('keydown', onKey, true);
    document.removeEventListener('focusin', onFocus, true);
    backdrop.remove();
  }
  const me = { close };
  current = me;
  window.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocus, true);
  (document.getElementById('modal-layer') ?? document.body).appendChild(backdrop);
  input.focus();
  paint();
}

// Whether a palette is open (for tests and the window's key handling).
export const paletteOpen = () => current !== null;

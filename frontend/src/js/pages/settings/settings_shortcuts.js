// The Shortcuts tab of the Settings page: the seven global hotkey actions with their key
// combinations, recording a new combination by pressing it, clearing and resetting them, the
// on/off switch, and the combinations the desktop refused. The combinations are the setting
// `hotkeys` (action → combination) and `hotkeysOn`; the desktop shell registers them again
// after every settings change. A key capture listens on the window in the capture phase so no
// other handler of the page sees the keys, and is released by every redraw and by the cleanup.
// Calls: Hotkeys, UpdateSettings (through the patch).
// Events: none.

import { S, call, patchSettings } from '../../core/state.js';
import { h, toast, switchEl } from '../../kit/dom.js';
import { card } from './settings_kit.js';
import { HK_LABEL, actionLabel, comboFrom, shownMap, usedBy } from './settings_shortcuts_logic.js';
import { osName } from './settings_tabs.js';

export { comboFrom };

const REFETCH_MS = 400;
const FALLBACK = Object.freeze({ actions: Object.keys(HK_LABEL), defaults: {}, failed: {}, global: false });

async function fetchInfo() {
  try {
    const info = await call('Hotkeys');
    return {
      actions: Array.isArray(info?.actions) && info.actions.length ? info.actions : FALLBACK.actions,
      defaults: info?.defaults ?? {},
      failed: info?.failed ?? {},
      global: Boolean(info?.global),
    };
  } catch {
    return { ...FALLBACK };
  }
}

// Builds the tab into el; resolves with its cleanup.
export async function shortcutsTab(el) {
  let info = await fetchInfo();
  let capture = null; // {onKey}: the key listener of the capture in progress
  let gone = false;

  const release = () => {
    if (!capture) return;
    window.removeEventListener('keydown', capture.onKey, true);
    capture = null;
  };
  // The shell has registered the new set by then and reports refusals. A recording the user
  // started meanwhile is not cut short: its own save redraws with the fresh record.
  const refetchLater = () => setTimeout(async () => {
    if (gone || !el.isConnected) return;
    info = await fetchInfo();
    if (!gone && el.isConnected && !capture) draw();
  }, REFETCH_MS);

  async function saveMap(map, okText) {
    try {
      await patchSettings({ hotkeys: map }, false);
      if (okText) toast(okText);
    } catch {
      // the patch has shown the back end's refusal; the redraw shows the stored combination
    }
    draw();
    refetchLater();
  }

  function record(action, btn) {
    release();
    const map = shownMap(info.defaults, S.settings?.hotkeys);
    btn.textContent = 'Press keys…';
    btn.classList.add('recording');
    const onKey = (e) => {
      if (!btn.isConnected) {
        release();
        return;
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') {
        release();
        draw();
        return;
      }
      if (e.key === 'Backspace' && !e.ctrlKey && !e.altKey) {
        release();
        saveMap({ ...map, [action]: '' });
        return;
      }
      const r = comboFrom(e);
      if (r.partial !== undefined) {
        btn.textContent = r.partial ? r.partial + '+…' : '…';
        return;
      }
      if (r.error) {
        btn.textContent = r.error;
        return;
      }
      const other = usedBy(map, action, r.combo);
      if (other) {
        toast(r.combo + ' is already used by “' + actionLabel(other).label + '”', { error: true });
        release();
        draw();
        return;
      }
      release();
      saveMap({ ...map, [action]: r.combo });
    };
    capture = { onKey };
    window.addEventListener('keydown', onKey, true);
  }

  function draw() {
    release();
    const s = S.settings ?? {};
    const on = s.hotkeysOn !== false;
    const map = shownMap(info.defaults, s.hotkeys);
    const rows = info.actions.map((action) => {
      const { label, description } = actionLabel(action);
      const btn = h('button', { type: 'button', class: 'combo-btn', disabled: !on, dataset: { action },
        onclick: () => record(action, btn) }, map[action] || 'Not set');
      return h('div', { class: 'hk-row', dataset: { action } },
        h('span', { class: 'hk-mark', 'aria-hidden': 'true' }, '⌨'),
        h('div', { class: 'grow' }, h('b', {}, label), description ? h('small', { class: 'muted' }, description) : null,
          info.failed?.[action] ? h('div', { class: 'bad small' }, osName() + ' refused this shortcut — another app probably uses it. Pick a different one.') : null),
        btn);
    });
    el.replaceChildren(
      card(null,
        h('div', { class: 'row' },
          h('div', { class: 'grow' }, h('h3', { class: 'set-title' }, 'Keyboard shortcuts'),
            h('small', { class: 'muted' }, info.global ? 'Work anywhere in ' + osName() + ', even when Ardun is minimised.' : 'Work while the Ardun window is focused.')),
          switchEl(on, async (v) => {
            try {
              await patchSettings({ hotkeysOn: v }, false);
            } catch {
              // refused: the redraw shows the stored state
            }
            draw();
          }, 'Keyboard shortcuts')),
        h('p', { class: 'muted small' }, 'Click a shortcut, then press the new key combination. Backspace clears it, Esc cancels.'),
        rows,
        h('div', {}, h('button', { type: 'button', class: 'btn', onclick: () => saveMap({ ...info.defaults }, 'Shortcuts reset') }, 'Reset to defaults'))),
      card('Inside the app',
        h('p', { class: 'muted' }, 'Ctrl+K new chat · Ctrl+Shift+P command palette · Ctrl+L lock · Ctrl+, settings · Enter send · Shift+Enter new line · Esc stop speaking')));
  }

  draw();
  return () => {
    gone = true;
    release();
  };
}

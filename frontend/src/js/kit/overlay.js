// Toasts and modal dialogs, shown in the main page's two fixed layers (`#toasts`,
// `#modal-layer`). Built with `h`; no bridge calls, no back-end events. A modal catches Escape
// in the window's capture phase so that no other key handler of the page sees it (page-wide
// key handlers therefore listen on the document, never in the window's capture phase).

import { h, focusSoon } from './element.js';
import { message } from './words.js';

const MAX_TOASTS = 5;
const open = []; // open modals, innermost last: only the innermost answers Escape

// Keeps the toasts clear of the chat's composer: a toast must never cover the input, Send or
// the microphone. Without a composer on screen the stylesheet's place applies.
function liftAbove(area, composer) {
  const r = composer?.getBoundingClientRect?.();
  area.style.bottom = r && r.height > 0 ? `${Math.max(18, Math.round(window.innerHeight - r.top + 10))}px` : '';
}

// Places the toast layer for what the window shows now (call when the composer appears, goes or
// changes its height).
export function placeToasts() {
  const area = document.getElementById('toasts');
  if (area) liftAbove(area, document.querySelector('.composer, .w-input'));
}

// Shows a toast: options title, error, action {label, run}, ms. Returns its element.
/**
 * @param {any} text
 * @param {{ title?: string, error?: boolean, action?: { label: string, run: () => any }, ms?: number }} [options]
 */
export function toast(text, { title, error = false, action, ms } = {}) {
  const area = document.getElementById('toasts');
  if (!area) {
    console.warn('toast', text);
    return null;
  }
  const el = h(
    'div',
    { class: error ? 'toast err' : 'toast' },
    title ? h('b', { class: 'toast-title' }, title) : null,
    h('div', { class: 'toast-msg' }, String(text ?? '')),
    h(
      'div',
      { class: 'toast-actions' },
      action
        ? h('button', {
            type: 'button',
            class: 'btn small',
            onclick: () => {
              el.remove();
              Promise.resolve()
                .then(action.run)
                .catch(() => {});
            },
          }, action.label)
        : null,
      h('button', { type: 'button', class: 'btn small ghost', onclick: () => el.remove() }, 'Dismiss'),
    ),
  );
  placeToasts();
  area.appendChild(el);
  while (area.children.length > MAX_TOASTS) area.firstElementChild.remove();
  setTimeout(() => el.remove(), ms ?? (error ? 7000 : 4000));
  return el;
}

// Shows a modal dialog; resolves with the chosen value (undefined for Escape or a click beside
// the dialog). Actions: {label, kind, value, run}; `run` may return false to keep it open.
export function modal(title, body, actions = [], { wide = false } = {}) {
  return new Promise((resolve) => {
    const layer = document.getElementById('modal-layer') ?? document.body;
    const me = {};
    let done = false;
    const close = (value) => {
      if (done) return;
      done = true;
      open.splice(open.indexOf(me), 1);
      window.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key !== 'Escape' || open[open.length - 1] !== me) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close(undefined);
    };
    const buttons = actions.map((a) => {
      const btn = h('button', {
        type: 'button',
        class: a.kind ? `btn ${a.kind}` : 'btn',
        onclick: async () => {
          if (btn.disabled) return;
          btn.disabled = true;
          if (!a.run) return close(a.value);
          try {
            const result = await a.run();
            if (result === false) btn.disabled = false;
            else close(result === undefined ? a.value : result);
          } catch (err) {
            btn.disabled = false;
            toast(message(err), { error: true });
          }
        },
      }, a.label);
      return btn;
    });
    const dialog = h(
      'div',
      { class: wide ? 'dialog wide' : 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
      h('h3', { class: 'dialog-title' }, title),
      body,
      h('div', { class: 'dialog-actions' }, buttons),
    );
    const overlay = h('div', {
      class: 'overlay',
      onclick: (e) => {
        if (e.target === overlay) close(undefined);
      },
    }, dialog);
    open.push(me);
    window.addEventListener('keydown', onKey, true);
    layer.appendChild(overlay);
    // Focus the first field once the dialog is painted, unless it was answered first.
    focusSoon(() => dialog.querySelector('input, textarea, select'), 30, () => !done);
  });
}

// Asks to confirm; true only for OK.
export async function confirmBox(title, text, ok = 'Confirm', danger = false) {
  const body = h('p', { class: 'muted' }, text);
  const answer = await modal(title, body, [
    { label: 'Cancel', value: false },
    { label: ok, kind: danger ? 'danger' : 'primary', value: true },
  ]);
  return answer === true;
}

// Asks for a text: the text for OK, null for Cancel, undefined for Escape or a click beside.
// Options: password, placeholder, multiline, ok (the OK label).
export function promptBox(title, label, value = '', opts = {}) {
  const input = opts.multiline
    ? h('textarea', { rows: 5, value, placeholder: opts.placeholder })
    : h('input', {
        type: opts.password ? 'password' : 'text',
        value,
        placeholder: opts.placeholder,
        onkeydown: (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            // The dialog's last row holds the buttons, OK last.
            body.parentNode?.lastElementChild?.lastElementChild?.click();
          }
        },
      });
  const body = h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), input);
  return modal(title, body, [
    { label: 'Cancel', value: null },
    { label: opts.ok || 'OK', kind: 'primary', run: () => input.value },
  ]);
}

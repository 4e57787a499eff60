// Small controls: the switch, the segmented control, the drop-down and the labelled field.
// Built with `h`; no bridge calls, no events. A failed change of a switch is shown as an error
// toast and the switch flips back.

import { h } from './element.js';
import { toast } from './overlay.js';
import { message } from './words.js';

// Options are [id, label] pairs or plain ids used as both.
const pairs = (options) => (options ?? []).map((o) => (Array.isArray(o) ? o : [o, o]));

// A switch button: a click flips it at once and awaits onChange(newState).
export function switchEl(state, onChange, label) {
  let on = Boolean(state);
  const paint = () => {
    btn.setAttribute('aria-checked', String(on));
    btn.className = on ? 'switch on' : 'switch';
  };
  const btn = h('button', {
    type: 'button',
    role: 'switch',
    'aria-label': label || 'Toggle',
    onclick: async () => {
      on = !on;
      paint();
      try {
        await onChange?.(on);
      } catch (err) {
        on = !on;
        paint();
        toast(message(err), { error: true });
      }
    },
  }, h('span', { class: 'knob' }));
  paint();
  return btn;
}

// A radio group of buttons; a click selects one and calls pick(id).
export function seg(options, value, pick) {
  const group = h('div', { class: 'seg', role: 'radiogroup' });
  const buttons = pairs(options).map(([id, label]) => {
    const btn = h('button', {
      type: 'button',
      role: 'radio',
      onclick: () => {
        for (const b of buttons) mark(b, b === btn);
        pick?.(id);
      },
    }, label);
    mark(btn, String(id) === String(value));
    return btn;
  });
  function mark(b, sel) {
    b.setAttribute('aria-checked', String(sel));
    b.className = sel ? 'on' : '';
  }
  for (const b of buttons) group.appendChild(b);
  return group;
}

// A drop-down of the options with the value selected; calls onChange(newValue).
export function select(options, value, onChange, extra = {}) {
  return h(
    'select',
    { ...extra, onchange: (e) => onChange?.(e.target.value) },
    pairs(options).map(([id, label]) =>
      h('option', { value: String(id), selected: String(id) === String(value) }, label),
    ),
  );
}

// A label element holding the label text, the control and an optional hint line.
export function field(label, control, hint) {
  return h(
    'label',
    { class: 'field' },
    h('span', { class: 'field-label' }, label),
    control,
    hint ? h('small', { class: 'hint' }, hint) : null,
  );
}

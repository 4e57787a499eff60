// The layout builders every tab of the Settings page uses: a row (label, optional muted
// description, control on the right), a titled card, a slider that shows its value while
// dragged and saves when released, a switch bound to a boolean setting, and the per-cent and
// capitalised-label formatters. Built with `h`; the switch saves through the settings patch; no
// events.

import { h } from '../../kit/element.js';
import { switchEl } from '../../kit/dom.js';
import { S, patchSettings } from '../../core/state.js';
import { pct, label } from './settings_logic.js';

export { pct, label };

// A settings row.
export function row(title, description, control) {
  return h('div', { class: 'set-row' },
    h('div', { class: 'set-text' }, h('b', {}, title), description ? h('small', { class: 'muted' }, description) : null),
    h('div', { class: 'set-control' }, control));
}

// A titled card; the title may be a list of parts (text and elements).
export function card(title, ...children) {
  return h('section', { class: 'card set-card' }, title ? h('h3', { class: 'set-title' }, title) : null, children);
}

// A labelled range input. Options: min, max, step, value, format (default two decimals), hint;
// save(value) runs when the slider is released.
/**
 * @param {string} title
 * @param {{ min: number, max: number, step: number, value: any, format?: (v: any) => string, hint?: string, save: (v: any) => any }} options
 */
export function slider(title, { min, max, step, value, format = (v) => Number(v).toFixed(2), hint, save }) {
  const out = h('span', { class: 'slider-value' }, format(value));
  const input = h('input', {
    type: 'range', min, max, step, value: String(value), 'aria-label': title,
    oninput: () => (out.textContent = format(Number(input.value))),
    onchange: () => save?.(Number(input.value)),
  });
  return h('div', { class: 'set-slider' },
    h('div', { class: 'row' }, h('b', { class: 'grow' }, title), out),
    input,
    hint ? h('small', { class: 'muted' }, hint) : null);
}

// A switch bound to a boolean setting, saved with the "Saved" toast; a refused save shows the
// stored value again (the patch has already shown why). read(settings) gives the shown state.
export function settingSwitch(key, read, label) {
  const el = switchEl(read(S.settings ?? {}), async (on) => {
    try {
      await patchSettings({ [key]: on }, false);
    } catch {
      el.replaceWith(settingSwitch(key, read, label));
    }
  }, label);
  return el;
}

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { actionLabel, comboFrom, shownMap, usedBy } from '../../frontend/src/js/pages/settings/settings_shortcuts_logic.js';

// A key event as the browser gives it: modifiers as a string of c, a, s, w.
const ev = (mods, key, code) => ({
  key, code, ctrlKey: mods.includes('c'), altKey: mods.includes('a'), shiftKey: mods.includes('s'), metaKey: mods.includes('w'),
});

test('comboFrom turns key presses into the combinations the back end accepts', () => {
  const cases = [
    // [modifiers, key, code, expected]
    ['ca', 'v', 'KeyV', { combo: 'Ctrl+Alt+V' }],
    ['ca', ' ', 'Space', { combo: 'Ctrl+Alt+Space' }],
    ['cs', ',', 'Comma', { combo: 'Ctrl+Shift+Comma' }],
    ['cs', '<', 'Comma', { combo: 'Ctrl+Shift+Comma' }], // shifted comma on another layout
    ['cs', '+', 'Equal', { combo: 'Ctrl+Shift+Equals' }],
    ['c', '"', 'Quote', { combo: 'Ctrl+Quote' }],
    ['a', '5', 'Numpad5', { combo: 'Alt+Num5' }],
    ['a', 'Enter', 'NumpadEnter', { combo: 'Alt+Enter' }],
    ['c', '+', 'NumpadAdd', { combo: 'Ctrl+NumAdd' }],
    ['c', '.', 'NumpadDecimal', { combo: 'Ctrl+NumDecimal' }],
    ['s', '!', 'Digit1', { combo: 'Shift+1' }],
    ['ca', 'F5', 'F5', { combo: 'Ctrl+Alt+F5' }],
    ['w', 'F24', 'F24', { combo: 'Win+F24' }],
    ['c', 'ArrowUp', 'ArrowUp', { combo: 'Ctrl+Up' }],
    ['c', 'PageDown', 'PageDown', { combo: 'Ctrl+PageDown' }],
    ['a', 'Delete', 'Delete', { combo: 'Alt+Delete' }],
    ['c', '`', 'Backquote', { combo: 'Ctrl+Backquote' }],
    ['wsac', 'k', 'KeyK', { combo: 'Ctrl+Alt+Shift+Win+K' }], // built here, refused by the back end
    ['ca', 'Control', 'ControlLeft', { partial: 'Ctrl+Alt' }],
    ['', 'Shift', 'ShiftLeft', { partial: '' }],
    ['s', 'Shift', 'ShiftRight', { partial: 'Shift' }],
    ['ca', 'AltGraph', 'AltRight', { partial: 'Ctrl+Alt' }],
    ['', 'v', 'KeyV', { error: 'Add Ctrl, Alt, Shift or Win' }],
    ['', 'F2', 'F2', { error: 'Add Ctrl, Alt, Shift or Win' }],
    ['c', 'Backspace', 'Backspace', { partial: 'Ctrl' }], // a key, but none the back end takes
    ['c', 'ä', 'Quote', { combo: 'Ctrl+Quote' }],
    ['c', 'ä', 'IntlRo', { partial: 'Ctrl' }],
    ['c', 'Dead', 'BracketLeft', { partial: 'Ctrl' }],
    ['c', 'Unidentified', '', { partial: 'Ctrl' }],
    ['c', 'F25', 'F25', { partial: 'Ctrl' }],
  ];
  for (const [mods, key, code, want] of cases) {
    assert.deepEqual(comboFrom(ev(mods, key, code)), want, `${mods} ${key} ${code}`);
  }
});

test('the shown map overlays the stored setting on the defaults; a used combination names its action', () => {
  const map = shownMap({ toggle: 'Ctrl+Alt+V', talk: 'Ctrl+Alt+Space' }, { talk: '', mute: 'Ctrl+Alt+M' });
  assert.deepEqual(map, { toggle: 'Ctrl+Alt+V', talk: '', mute: 'Ctrl+Alt+M' });
  assert.equal(usedBy(map, 'mute', 'Ctrl+Alt+V'), 'toggle');
  assert.equal(usedBy(map, 'toggle', 'Ctrl+Alt+V'), '');
  assert.equal(usedBy(map, 'look', ''), '');
  assert.deepEqual(actionLabel('look'), { label: 'Look at my screen', description: 'Ardun takes a screenshot and explains what is on it' });
  assert.deepEqual(actionLabel('dance'), { label: 'dance', description: '' });
});

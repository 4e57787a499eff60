// The global shortcuts as the Shortcuts tab shows and records them: the action labels, the key
// names and `comboFrom`, which turns one key press into the combination text the back end
// accepts ("Ctrl+Alt+V"). Pure: reads only the fields of the key event it is given; no DOM, no
// bridge calls, no events.

// action → [label, description].
export const HK_LABEL = Object.freeze({
  toggle: ['Show or hide Ardun', 'Bring the main window to the front, or hide it'],
  talk: ['Talk to Ardun', 'Start listening right away — no wake word needed'],
  look: ['Look at my screen', 'Ardun takes a screenshot and explains what is on it'],
  quick: ['Quick ask', 'Open the floating widget ready to type'],
  widget: ['Show or hide the widget', 'Toggle the floating assistant'],
  stop: ['Stop everything', 'Stop speaking, cancel the answer and end screen sharing'],
  mute: ['Mute the microphone', 'Turn wake word listening on or off'],
});

// Key names by the key's text.
export const KEYNAME = Object.freeze({
  ' ': 'Space', ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  ',': 'Comma', '.': 'Period', '/': 'Slash', ';': 'Semicolon', "'": 'Quote', '-': 'Minus',
  '=': 'Equals', '`': 'Backquote', Enter: 'Enter', Tab: 'Tab', Home: 'Home', End: 'End',
  PageUp: 'PageUp', PageDown: 'PageDown', Insert: 'Insert', Delete: 'Delete',
});

// Key names by the physical key: the keypad operators, and the punctuation keys, so that a
// shifted punctuation key (whose text differs by layout) still names its key.
export const NUMPAD = Object.freeze({
  NumpadAdd: 'NumAdd', NumpadSubtract: 'NumSubtract', NumpadMultiply: 'NumMultiply',
  NumpadDivide: 'NumDivide', NumpadDecimal: 'NumDecimal',
});
export const PUNCT = Object.freeze({
  Comma: 'Comma', Period: 'Period', Slash: 'Slash', Semicolon: 'Semicolon', Quote: 'Quote',
  Minus: 'Minus', Backquote: 'Backquote', Equal: 'Equals',
});

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS', 'AltGraph']);

// The label and description of an action; an unknown action shows its id and no description.
export function actionLabel(action) {
  const row = HK_LABEL[action];
  return row ? { label: row[0], description: row[1] } : { label: String(action), description: '' };
}

function keyName(e) {
  const code = String(e.code ?? '');
  const key = String(e.key ?? '');
  let m = /^Numpad([0-9])$/.exec(code);
  if (m) return 'Num' + m[1];
  if (Object.hasOwn(NUMPAD, code)) return NUMPAD[code];
  if (code === 'NumpadEnter') return 'Enter';
  if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
  if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
  if (Object.hasOwn(KEYNAME, key)) return KEYNAME[key];
  if (Object.hasOwn(PUNCT, code)) return PUNCT[code];
  if (Array.from(key).length === 1) return key.toUpperCase();
  return '';
}

// One key press → {partial: modifiers so far}, {error: text} or {combo: text}.
export function comboFrom(e) {
  const mods = [];
  if (e.ctrlKey) mods.push('Ctrl');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Win');
  const partial = { partial: mods.join('+') };
  if (MODIFIER_KEYS.has(e.key)) return partial;
  const name = keyName(e);
  // A name the back end could take: one capital or digit, or a capital followed by letters and
  // digits (F5, Num5, NumAdd, PageUp, Backquote). Anything else ("Ä", "<") is no key yet.
  if (!/^(?:[0-9]|[A-Z][A-Za-z0-9]*)$/.test(name)) return partial;
  if (mods.length === 0) return { error: 'Add Ctrl, Alt, Shift or Win' };
  return { combo: [...mods, name].join('+') };
}

// The map the tab shows: the defaults overlaid with the stored setting.
export function shownMap(defaults, stored) {
  return { ...(defaults ?? {}), ...(stored ?? {}) };
}

// The action other than `action` that already uses `combo` in the map, or "".
export function usedBy(map, action, combo) {
  for (const [a, c] of Object.entries(map ?? {})) if (a !== action && c && c === combo) return a;
  return '';
}

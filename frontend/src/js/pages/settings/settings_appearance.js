// The Appearance tab of the Settings page: the character (colour, shape, outfit, where it lives,
// size, energy, emotions) with a preview that cycles through its expressions, the eleven colour
// themes, the user's own accent and background colours over a theme, and the mouse cursor.
// Every control saves its own quiet settings patch; the framework applies the saved record to
// the page (theme, colours, cursor). The tab follows settings changes made anywhere else.
// Calls: UpdateSettings (through the patch), CursorSystem.
// Events: none from the back end; subscribes to the framework's settings listeners.

import { S, call, patchSettings, onSettings, ardunOpts, assistantName, THEMES, THEME_SWATCHES, THEME_LABELS, ACCENT_PRESETS, BG_PRESETS, CURSOR_PRESETS } from '../../core/state.js';
import { h, toast, seg, switchEl } from '../../kit/dom.js';
import { row, card, slider, pct, label } from './settings_kit.js';
import { character } from '../../core/seams.js';
import { osName } from './settings_tabs.js';
import { message } from '../../kit/words.js';

// Character colours offered, in order.
export const COLORS = Object.freeze([
  '#FFB5D3', '#FF7FAE', '#C9B8FF', '#7C6CF0', '#9FD8FF', '#3DB6F0', '#A8E6CF', '#2FB871',
  '#FFE29A', '#FFB35C', '#FF9E9E', '#E0E0E0',
]);
const MOOD_CYCLE = ['happy', 'listening', 'thinking', 'speaking', 'excited', 'love', 'surprised', 'idle'];
const MOOD_MS = 2600;
const MAX_CURSOR_BYTES = 40960;
const PICKER_START = '#7C6CF0';
const CLEAR_COLOURS = { themeAccent: '', themeAccent2: '', themeBg: '', themeBg2: '' };

const st = () => S.settings ?? {};
const up = (c) => String(c ?? '').toUpperCase();

// The themes of the start-up record (ids or {id, label, swatch}), else the framework's list.
export function themeCards(list = S.init?.themes) {
  const src = Array.isArray(list) && list.length ? list : THEMES;
  return src.map((t) => {
    const id = typeof t === 'string' ? t : t?.id;
    const swatch = (typeof t === 'object' && t?.swatch) || THEME_SWATCHES[id] || '#ccc';
    const name = (typeof t === 'object' && t?.label) || THEME_LABELS[id] || label(id);
    return { id, swatch, label: name };
  });
}

export function appearanceTab(el, ctx = {}) {
  let timer = 0;
  let moodAt = 0;
  const size = () => Math.round(200 * (Number(st().characterSize) || 1));
  const canvas = h('canvas', { class: 'appear-canvas', width: 200, height: 200 });
  const caption = h('div', { class: 'caption' });
  const char = character(canvas, { ...ardunOpts(st(), size()), mood: 'happy' });
  char?.setMood?.('happy');
  const captionFor = (mood) => S.emotion?.caption?.(mood) || (mood === 'happy' ? 'Happy to help' : label(mood));
  caption.textContent = captionFor('happy');
  timer = setInterval(() => {
    moodAt = (moodAt + 1) % MOOD_CYCLE.length;
    const mood = MOOD_CYCLE[moodAt];
    char?.setMood?.(mood);
    if (mood === 'speaking') char?.pulse?.(0.9);
    caption.textContent = captionFor(mood);
  }, MOOD_MS);
  const refreshPreview = () => {
    char?.set?.({ ...ardunOpts(st()) });
    char?.resize?.(size());
  };

  // Sections that redraw themselves after a save and on every settings change.
  const sections = [];
  const section = (draw) => {
    const box = h('div', { class: 'appear-section' });
    const redraw = () => box.replaceChildren(...[draw()].flat().filter(Boolean));
    sections.push(redraw);
    redraw();
    return box;
  };
  const save = async (patch) => {
    try {
      await patchSettings(patch);
    } catch {
      return; // the patch has shown the refusal; the listeners redraw the stored values
    }
    refreshPreview();
    ctx.refreshChrome?.();
  };

  // A swatch that opens the colour picker: painted in its colour, or a rainbow when unset or
  // when it stands for "any colour" (`opensAt` then gives the picker's first colour).
  const colourPicker = (value, title, onPick, opensAt = '') => {
    const input = h('input', { type: 'color', value: value || opensAt || PICKER_START, class: 'picker-input', 'aria-label': title,
      onchange: () => onPick(up(input.value)) });
    return h('label', { class: value ? 'swatch-btn picker' : 'swatch-btn picker rainbow', title,
      style: value ? { background: value } : {} }, input);
  };

  const colourRow = () => {
    const cur = up(st().characterColor || '#FFB5D3');
    return h('div', { class: 'swatches' },
      COLORS.map((c) => h('button', { type: 'button', class: cur === c ? 'swatch-btn on' : 'swatch-btn', title: c,
        'aria-pressed': String(cur === c), style: { background: c }, onclick: () => save({ characterColor: c }) })),
      colourPicker('', 'Custom colour', (c) => save({ characterColor: c }), cur));
  };

  const themeGrid = () => {
    const cur = st().theme || 'light';
    return h('div', { class: 'theme-grid' }, themeCards().map((t) =>
      h('button', { type: 'button', class: t.id === cur ? 'theme-card on' : 'theme-card', 'aria-pressed': String(t.id === cur),
        dataset: { theme: t.id }, onclick: () => save({ theme: t.id, ...CLEAR_COLOURS }) },
      h('span', { class: 'theme-strip', style: { background: t.swatch } }), h('span', {}, t.label))));
  };

  const ownColours = () => {
    const s = st();
    const solid = s.themeFill === 'solid';
    const a1 = up(s.themeAccent);
    const a2 = up(s.themeAccent2);
    const b1 = up(s.themeBg);
    const b2 = up(s.themeBg2);
    return [
      row('Style', '', seg([['gradient', 'Gradient'], ['solid', 'Solid colour']], solid ? 'solid' : 'gradient', (v) => save({ themeFill: v }))),
      h('b', { class: 'set-sub' }, 'Accent colour'),
      h('div', { class: 'swatches' },
        ACCENT_PRESETS.map(([p1, p2]) => {
          const on = a1 === p1 && (solid || a2 === up(p2));
          const paint = solid || !p2 ? p1 : `linear-gradient(135deg, ${p1}, ${p2})`;
          return h('button', { type: 'button', class: on ? 'swatch-btn on' : 'swatch-btn', 'aria-pressed': String(on), title: solid ? p1 : `${p1} → ${p2}`,
            dataset: { accent: p1 }, style: { background: paint }, onclick: () => save({ themeAccent: p1, themeAccent2: solid ? '' : p2 }) });
        }),
        colourPicker(a1, 'Pick any accent colour', (c) => save({ themeAccent: c })),
        solid ? null : colourPicker(a2, 'Pick the second gradient colour', (c) => save({ themeAccent2: c }))),
      h('small', { class: 'muted' }, solid ? 'Click a preset or pick any colour.' : 'Click a preset, or use the two pickers to blend any two colours.'),
      h('b', { class: 'set-sub' }, 'Background'),
      h('div', { class: 'swatches' },
        BG_PRESETS.map(([p1, p2]) => {
          const on = b1 === p1 && b2 === up(p2);
          return h('button', { type: 'button', class: on ? 'swatch-btn on' : 'swatch-btn', 'aria-pressed': String(on), title: p2 ? `${p1} → ${p2}` : p1,
            style: { background: p2 ? `linear-gradient(160deg, ${p1}, ${p2})` : p1 }, onclick: () => save({ themeBg: p1, themeBg2: p2 }) });
        }),
        colourPicker(b1, 'Pick any background colour', (c) => save({ themeBg: c })),
        colourPicker(b2, 'Pick a second background colour for a gradient', (c) => save({ themeBg2: c }))),
      h('small', { class: 'muted' }, 'Pure black with a coloured glow looks great on OLED screens. The second picker adds a gradient; choose the same colour for solid.'),
      h('div', {}, h('button', { type: 'button', class: 'btn', onclick: () => save({ ...CLEAR_COLOURS, themeFill: 'gradient' }) }, 'Reset to theme colours')),
    ];
  };

  const cursors = () => {
    const s = st();
    const cur = s.cursor || 'default';
    const custom = typeof s.cursorCustom === 'string' ? s.cursorCustom : '';
    const file = h('input', { type: 'file', accept: 'image/png', class: 'picker-input', onchange: () => {
      const f = file.files?.[0];
      file.value = '';
      if (!f) return;
      if (f.size > MAX_CURSOR_BYTES) {
        toast('Keep the cursor PNG under 40 KB.', { error: true });
        return;
      }
      const reader = new FileReader();
      reader.onload = () => save({ cursor: 'custom', cursorCustom: String(reader.result) });
      reader.onerror = () => toast('Could not read that file.', { error: true });
      reader.readAsDataURL(f);
    } });
    const button = (id, img, text, extra = {}) => h('button', { type: 'button', class: cur === id ? 'cursor-btn on' : 'cursor-btn',
      'aria-pressed': String(cur === id), dataset: { cursor: id }, onclick: () => save({ cursor: id }), ...extra },
    img ? h('img', { src: img, width: 22, height: 22, alt: '' }) : null, text);
    const system = (apply, ok, text) => h('button', { type: 'button', class: 'btn small', onclick: () =>
      call('CursorSystem', apply).then(() => toast(ok), (e) => toast(message(e), { error: true })) }, text);
    return [
      h('div', { class: 'cursor-grid' },
        CURSOR_PRESETS.filter((c) => c.url).map((c) => button(c.id, c.url, c.label)),
        h('label', { class: cur === 'custom' ? 'cursor-btn on' : 'cursor-btn', title: 'Use your own PNG (max 128×128, 40 KB)' },
          custom ? h('img', { src: custom, width: 22, height: 22, alt: '' }) : null, 'Upload PNG…', file),
        button('default', '', 'System default')),
      h('p', { class: 'muted small' }, 'Cursors apply across Ardun (and the floating widget). An uploaded PNG can additionally replace the ' + osName() + ' cursor everywhere.'),
      custom.startsWith('data:image/png') ? h('div', { class: 'row' },
        system(true, osName() + ' cursor changed everywhere.', 'Apply to all of ' + osName()),
        system(false, osName() + ' cursor restored.', 'Restore ' + osName() + ' default')) : null,
    ];
  };

  const s = st();
  const init = S.init ?? {};
  const picks = (list) => (list ?? []).map((x) => [x, label(x)]);
  const stopListening = onSettings(() => {
    for (const redraw of sections) redraw();
    refreshPreview();
  });

  el.append(h('div', { class: 'appear' },
    h('aside', { class: 'appear-preview card' }, canvas, caption,
      h('p', { class: 'muted small' }, assistantName() + ' shows these expressions automatically while you talk.')),
    h('div', { class: 'appear-main' },
      card('Character',
        h('b', { class: 'set-sub' }, 'Colour'), section(colourRow),
        row('Shape', '', seg(picks(init.shapes), s.characterShape, (v) => save({ characterShape: v }))),
        row('Outfit', '', seg(picks(init.outfits), s.characterOutfit, (v) => save({ characterOutfit: v }))),
        row('Where it lives in the app', '', seg(picks(init.locations), s.characterLocation, (v) => save({ characterLocation: v }))),
        slider('Size', { min: 0.5, max: 1.6, step: 0.05, value: s.characterSize ?? 1, format: pct, save: (v) => save({ characterSize: v }) }),
        slider('Energy', { min: 0, max: 1, step: 0.05, value: s.characterEnergy ?? 0.7, format: pct, save: (v) => save({ characterEnergy: v }) })),
      card('Emotions & expressions',
        row('Automatic emotions', assistantName() + ' reacts to what you say, what it’s doing, the time of day and how things go',
          switchEl(s.autoEmotions !== false, (on) => save({ autoEmotions: on }), 'Automatic emotions')),
        slider('Expressiveness', { min: 0, max: 1, step: 0.05, value: s.expressiveness ?? 0.7, format: pct,
          hint: 'How long and how strongly reactions show before settling back', save: (v) => save({ expressiveness: v }) })),
      card('Theme', section(themeGrid),
        h('p', { class: 'muted small' }, 'Picking a theme applies its full colour scheme and clears any custom colours below, so the change is always visible.')),
      card('Your own colours', section(ownColours)),
      card('Mouse cursor', section(cursors)))));

  return () => {
    stopListening();
    clearInterval(timer);
    char?.destroy?.();
  };
}

// What a settings record means for the page's look: the theme tables, the colour presets, the
// drawn cursors, and the style properties of the custom colours and the cursor. Pure: it computes
// values and the `state` module writes them to the root element. No bridge calls, no events.

import { isHex, luminance, mix, rgba } from '../kit/colour.js';

const THEME_TABLE = [
  ['light', '#FFFFFF', 'Light'],
  ['dark', '#24203A', 'Dark'],
  ['ocean', '#5BB8F0', 'Ocean'],
  ['sunset', '#FF9E6B', 'Sunset'],
  ['forest', '#6BC48A', 'Forest'],
  ['neon', '#B34DFF', 'Neon'],
  ['midnight', '#000000', 'Midnight black'],
  ['lavender', '#C084FC', 'Lavender'],
  ['rose', '#FF8FB8', 'Rose'],
  ['brisel', '#2DD4A8', 'Northern lights'],
  ['graphite', '#3F3F46', 'Graphite'],
];

export const THEMES = THEME_TABLE.map(([id]) => id);
export const THEME_SWATCHES = Object.fromEntries(THEME_TABLE.map(([id, sw]) => [id, sw]));
export const THEME_LABELS = Object.fromEntries(THEME_TABLE.map(([id, , label]) => [id, label]));

// Ready-made [start, end] accent colours of the custom colour picker.
export const ACCENT_PRESETS = [
  ['#7C6CF0', '#FF7FAE'], ['#3B82F6', '#06B6D4'], ['#10B981', '#84CC16'], ['#F59E0B', '#EF4444'],
  ['#EC4899', '#8B5CF6'], ['#14B8A6', '#6366F1'], ['#F97316', '#FACC15'], ['#E11D48', '#FB7185'],
  ['#0EA5E9', '#A855F7'], ['#22C55E', '#14B8A6'], ['#64748B', '#0F172A'], ['#FFFFFF', '#A1A1AA'],
  ['#D946EF', '#F43F5E'], ['#A3E635', '#22D3EE'], ['#FDE047', '#FB923C'], ['#9333EA', '#2563EB'],
];

// [background, second colour or "" for plain].
export const BG_PRESETS = [
  ['#000000', ''], ['#000000', '#1E1B4B'], ['#000000', '#0C4A6E'], ['#000000', '#3B0764'],
  ['#000000', '#064E3B'], ['#000000', '#4C0519'], ['#0B1020', '#1F2937'], ['#111827', ''],
  ['#18181B', '#27272A'], ['#F8FAFC', ''], ['#FDF2F8', '#EDE9FE'], ['#ECFEFF', '#F0FDF4'],
  ['#FFF7ED', '#FEF3C7'],
];

const ARROW = 'M5 3l14 8.5-6.4 1.2 3.6 6.6-2.6 1.3-3.5-6.6L5 19V3z';
const svgURL = (body) =>
  'data:image/svg+xml,' +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">${body}</svg>`,
  );
const arrow = (fill, stroke, width, extra = '') =>
  `<path d="${ARROW}" fill="${fill}" stroke="${stroke}" stroke-width="${width}" ` +
  `stroke-linejoin="round" stroke-linecap="round"${extra}/>`;
const toe = (cx, cy, r) =>
  `<circle cx="${cx}" cy="${cy}" r="${r}" fill="#FFB5D3" stroke="#A45C7F" stroke-width="1.2"/>`;

// The system cursor and the four drawn cursors: {id, label, url}.
export const CURSOR_PRESETS = [
  { id: 'default', label: 'System default', url: '' },
  { id: 'soft', label: 'Soft white', url: svgURL(arrow('#FFFFFF', '#8A86A8', 1.4)) },
  {
    id: 'neon',
    label: 'Neon',
    url: svgURL(arrow('none', '#B34DFF', 3.6, ' opacity=".35"') + arrow('#0A0820', '#7CF3FF', 2)),
  },
  { id: 'retro', label: 'Retro 90s', url: svgURL(arrow('#000000', '#FFFFFF', 1.8)) },
  {
    id: 'paw',
    label: 'Paw',
    url: svgURL(
      '<ellipse cx="12" cy="15.5" rx="5" ry="4.2" fill="#FFB5D3" stroke="#A45C7F" stroke-width="1.2"/>' +
        toe(5.8, 9.6, 2) + toe(9.6, 5.6, 2.1) + toe(14.4, 5.6, 2.1) + toe(18.2, 9.6, 2),
    ),
  },
];

// The theme id of a settings record: one of the eleven, else "light".
export function themeId(settings) {
  const t = settings?.theme;
  return THEMES.includes(t) ? t : 'light';
}

// The custom colours of a settings record: the root style properties to set and the surface
// ("dark", "light", or "" without a background colour).
export function customColors(settings) {
  const s = settings ?? {};
  const pick = (v) => (isHex(v) ? v : '');
  const a1 = pick(s.themeAccent);
  const a2 = pick(s.themeAccent2);
  const b1 = pick(s.themeBg);
  const b2 = pick(s.themeBg2);
  const props = {};
  let surface = '';
  if (a1) {
    const fg = luminance(a1) > 0.45 ? '#111111' : '#FFFFFF';
    Object.assign(props, {
      '--primary': a1,
      '--user': a1,
      '--primary-fg': fg,
      '--user-fg': fg,
      '--soft': rgba(a1, 0.14),
      '--soft2': rgba(a1, 0.22),
      '--g1': a1,
    });
  }
  if (a2) props['--g2'] = a2;
  if (s.themeFill === 'solid') {
    props['--grad'] = a1 || 'var(--primary)';
    if (a1) props['--g2'] = a1;
  }
  if (b1) {
    props['--bg'] = b2 ? `linear-gradient(135deg, ${b1} 0%, ${b2} 100%) fixed` : b1;
    surface = luminance(b2 ? mix(b1, b2, 0.5) : b1) < 0.25 ? 'dark' : 'light';
    props['--hero'] = 'radial-gradient(circle at 50% 70%, var(--soft2), transparent 70%)';
    if (a1) props['--accent'] = surface === 'dark' ? mix(a1, '#ffffff', 0.35) : mix(a1, '#000000', 0.25);
  } else if (a1) {
    props['--accent'] = a1;
  }
  return { props, surface };
}

// A text as a CSS string: the image comes from a setting and must not end the url("…") early.
const cssString = (s) => '"' + s.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, ' ') + '"';

// The cursor of a settings record: {id, value} for the `--vcur` property, or null for the
// system cursor (also when the chosen cursor has no image).
export function cursorStyle(settings) {
  const id = settings?.cursor;
  if (!id || id === 'default') return null;
  const image =
    id === 'custom' ? settings.cursorCustom : CURSOR_PRESETS.find((c) => c.id === id)?.url;
  if (typeof image !== 'string' || image === '') return null;
  const hot = image.startsWith('data:image/png') ? '4 2' : '3 2';
  return { id, value: `url(${cssString(image)}) ${hot}` };
}

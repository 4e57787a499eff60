import { test } from 'node:test';
import assert from 'node:assert/strict';

import { luminance, mix, rgba, isHex } from '../../frontend/src/js/kit/colour.js';
import {
  CURSOR_PRESETS, THEMES, THEME_LABELS, THEME_SWATCHES, cursorStyle, customColors, themeId,
} from '../../frontend/src/js/core/appearance.js';

test('colour maths', () => {
  assert.equal(luminance('#FFFFFF'), 1);
  assert.equal(luminance('#000000'), 0);
  assert.ok(Math.abs(luminance('#808080') - 0.2159) < 1e-3);
  assert.equal(mix('#000000', '#FFFFFF', 0.5), '#808080');
  assert.equal(mix('#7C6CF0', '#ffffff', 0.35), '#aa9ff5');
  assert.equal(mix('#7C6CF0', '#000000', 0.25), '#5d51b4');
  assert.equal(rgba('#7C6CF0', 0.14), 'rgba(124,108,240,0.14)');
  for (const [s, ok] of [['#A1b2C3', true], ['#abc', false], ['A1B2C3', false], ['#A1B2C3 ', false], [null, false]])
    assert.equal(isHex(s), ok, String(s));
});

test('themes: eleven ids, unknown ids fall back to light', () => {
  assert.equal(THEMES.length, 11);
  assert.equal(THEME_LABELS.brisel, 'Northern lights');
  assert.equal(THEME_SWATCHES.midnight, '#000000');
  for (const [t, want] of [['neon', 'neon'], ['solarized', 'light'], ['', 'light'], [undefined, 'light'], ['toString', 'light']])
    assert.equal(themeId({ theme: t }), want, String(t));
});

test('custom colours become root style properties and a surface', () => {
  const cases = [
    ['no colours', {}, {}, ''],
    ['three-digit accent counts for nothing', { themeAccent: '#abc' }, {}, ''],
    ['dark accent gets white text', { themeAccent: '#7C6CF0' }, {
      '--primary': '#7C6CF0', '--user': '#7C6CF0', '--primary-fg': '#FFFFFF', '--user-fg': '#FFFFFF',
      '--soft': 'rgba(124,108,240,0.14)', '--soft2': 'rgba(124,108,240,0.22)', '--g1': '#7C6CF0',
      '--accent': '#7C6CF0',
    }, ''],
    ['light accent gets dark text, second accent', { themeAccent: '#FDE047', themeAccent2: '#FB923C' }, {
      '--primary': '#FDE047', '--user': '#FDE047', '--primary-fg': '#111111', '--user-fg': '#111111',
      '--soft': 'rgba(253,224,71,0.14)', '--soft2': 'rgba(253,224,71,0.22)', '--g1': '#FDE047',
      '--g2': '#FB923C', '--accent': '#FDE047',
    }, ''],
    ['solid fill without accent', { themeFill: 'solid' }, { '--grad': 'var(--primary)' }, ''],
    ['plain dark background', { themeBg: '#000000' }, {
      '--bg': '#000000', '--hero': 'radial-gradient(circle at 50% 70%, var(--soft2), transparent 70%)',
    }, 'dark'],
    ['light gradient background', { themeBg: '#FDF2F8', themeBg2: '#EDE9FE' }, {
      '--bg': 'linear-gradient(135deg, #FDF2F8 0%, #EDE9FE 100%) fixed',
      '--hero': 'radial-gradient(circle at 50% 70%, var(--soft2), transparent 70%)',
    }, 'light'],
  ];
  for (const [name, settings, props, surface] of cases) {
    assert.deepEqual(customColors(settings), { props, surface }, name);
  }
  const solid = customColors({ themeAccent: '#7C6CF0', themeAccent2: '#FF7FAE', themeFill: 'solid', themeBg: '#000000' });
  assert.equal(solid.props['--g2'], '#7C6CF0', 'solid fill paints both ends in the accent');
  assert.equal(solid.props['--grad'], '#7C6CF0');
  assert.equal(solid.props['--accent'], '#aa9ff5', 'accent lifted towards white on a dark surface');
  const onLight = customColors({ themeAccent: '#7C6CF0', themeBg: '#FFFFFF' });
  assert.equal(onLight.props['--accent'], '#5d51b4', 'accent darkened on a light surface');
});

test('cursor: presets, an uploaded PNG, and the system cursor', () => {
  assert.deepEqual(CURSOR_PRESETS.map((c) => c.id), ['default', 'soft', 'neon', 'retro', 'paw']);
  for (const c of CURSOR_PRESETS.slice(1)) assert.match(c.url, /^data:image\/svg\+xml,%3Csvg/);
  for (const s of [{}, { cursor: 'default' }, { cursor: 'custom' }, { cursor: 'sparkly' }])
    assert.equal(cursorStyle(s), null, JSON.stringify(s));
  const soft = cursorStyle({ cursor: 'soft' });
  assert.equal(soft.id, 'soft');
  assert.ok(soft.value.endsWith('") 3 2'));
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  assert.deepEqual(cursorStyle({ cursor: 'custom', cursorCustom: png }), { id: 'custom', value: `url("${png}") 4 2` });
  // An uploaded image cannot close the url("…") and add more to the style value.
  const hostile = cursorStyle({ cursor: 'custom', cursorCustom: 'data:image/svg+xml,a") , url("https://evil.test/x' });
  assert.equal(hostile.value, 'url("data:image/svg+xml,a\\") , url(\\"https://evil.test/x") 3 2');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';

import { TABS, firstTab, fmtUp, styleBlurb, sumValues, pct } from '../../frontend/src/js/pages/settings/settings_logic.js';

test('fmtUp shows days and hours, else hours and minutes, else minutes', () => {
  const cases = [
    [0, '0m'], [59, '0m'], [60, '1m'], [3599, '59m'], [3600, '1h 0m'], [3660, '1h 1m'],
    [86399, '23h 59m'], [86400, '1d 0h'], [183600, '2d 3h'], [90061, '1d 1h'],
    ['x', '0m'], [undefined, '0m'], [null, '0m'], [NaN, '0m'], ['7200', '2h 0m'], [-50, '0m'],
  ];
  for (const [s, want] of cases) assert.equal(fmtUp(s), want, String(s));
});

test('the tab bar has thirteen tabs; a visit opens the asked tab or General', () => {
  assert.equal(TABS.length, 13);
  assert.deepEqual(TABS.map(([id]) => id), [
    'general', 'appearance', 'voice', 'hands', 'widget', 'sounds', 'models', 'shortcuts',
    'account', 'remote', 'updates', 'backup', 'about',
  ]);
  assert.equal(firstTab('shortcuts'), 'shortcuts');
  assert.equal(firstTab('about'), 'about');
  for (const bad of ['', undefined, 'nope', 'audit', '__proto__', 'General']) assert.equal(firstTab(bad), 'general', String(bad));
});

test('style blurbs cut at 90 characters, whole characters, with an ellipsis only when longer', () => {
  const exact = 'a'.repeat(90);
  assert.equal(styleBlurb(exact), exact);
  assert.equal(styleBlurb(exact + 'b'), exact + '…');
  const emoji = '😀'.repeat(91);
  assert.equal(styleBlurb(emoji), '😀'.repeat(90) + '…');
  assert.equal(styleBlurb(undefined), '');
});

test('token sums skip values that are not numbers; per cent rounds', () => {
  assert.equal(sumValues({ a: 3, b: '4', c: 'x', d: null }), 7);
  assert.equal(sumValues(null), 0);
  assert.equal(pct(0.655), '66%');
  assert.equal(pct(1), '100%');
});

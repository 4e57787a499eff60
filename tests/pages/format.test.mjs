import { test, mock } from 'node:test';
import assert from 'node:assert/strict';

import { ago, bytes, debounce, dur, when } from '../../frontend/src/js/kit/format.js';

test('dur rounds into the largest fitting unit', () => {
  const cases = [
    [0, '0s'], [89, '89s'], [-89, '89s'], [90, '2 min'], [5399, '90 min'], [5400, '2 h'],
    [129599, '36 h'], [129600, '2 d'], ['x', '0s'],
  ];
  for (const [s, want] of cases) assert.equal(dur(s), want, String(s));
});

test('ago reads past and future times', () => {
  const now = 1_700_000_000_000;
  const cases = [
    [0, 'never'], [undefined, 'never'], [now - 10_000, 'just now'], [now + 30_000, 'just now'],
    [now + 120_000, 'in 2 min'], [now - 44_000, 'just now'], [now - 45_000, '45s ago'],
    [now - 3 * 3600_000, '3 h ago'], [now - 5 * 86400_000, '5 d ago'],
  ];
  for (const [t, want] of cases) assert.equal(ago(t, now), want, String(t));
});

test('bytes uses units of 1024', () => {
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'],
    [1073741824, '1.00 GB'], [1.25 * 1073741824, '1.25 GB'],
  ];
  for (const [n, want] of cases) assert.equal(bytes(n), want, String(n));
});

test('when shows a dash for no time and a local date otherwise', () => {
  assert.equal(when(0), '—');
  assert.equal(when(undefined), '—');
  assert.match(when(Date.UTC(2026, 0, 2, 12, 0)), /2026/);
});

test('debounce calls once with the last arguments after the quiet time', () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const calls = [];
    const f = debounce((...a) => calls.push(a), 200);
    f(1);
    mock.timers.tick(150);
    f(2, 'b');
    mock.timers.tick(199);
    assert.deepEqual(calls, []);
    mock.timers.tick(1);
    assert.deepEqual(calls, [[2, 'b']]);
  } finally {
    mock.timers.reset();
  }
});

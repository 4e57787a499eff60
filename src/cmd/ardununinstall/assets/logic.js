// The farewell page's decisions that need no document: the progress figure, the rail of stops
// and the wording of errors. Pure: no DOM, no bound calls, no events.

// [percentage at which the stop begins, label] in order.
export const RAIL = Object.freeze([
  [0, 'Getting ready'],
  [20, 'Closing Ardun'],
  [45, 'Ardun files'],
  [75, 'Shortcuts'],
  [100, 'Finished'],
]);

// A percentage as a number held between 0 and 100; anything that is not a number counts as 0.
export function clampPct(value) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// Each stop's marks at a percentage: [{label, done, now}].
export function railMarks(pct) {
  const p = clampPct(pct);
  return RAIL.map(([at, label], i) => {
    const next = RAIL[i + 1]?.[0];
    if (next === undefined) return { label, done: p >= at, now: p >= at };
    return { label, done: p >= at && p >= next, now: p >= at && p < next };
  });
}

const FRIENDLY = Object.freeze({
  'ardun is not installed': 'Ardun is not installed on this PC. She may already have been removed.',
});

// The text the error view shows for a message (an Error, a text or nothing).
export function errorText(message) {
  const text = typeof message === 'string' ? message : message?.message ?? '';
  return FRIENDLY[text] ?? (text || 'Ardun could not be removed.');
}

// The focus page's pure decisions: the length presets and the custom length clamp, the seconds
// shown, the clock text, the progress, the tag and the phase line. No DOM, no bridge calls, no
// events.

export const PRESETS = Object.freeze([25, 50, 15]);

export const idleState = () => ({ status: 'idle', mode: '', label: '', remaining: 0, total: 0, endsAt: 0 });

export const isActive = (st) => Boolean(st?.status) && st.status !== 'idle';

// The custom length field as minutes: 25 when not a number or 0, else within 1..180.
export function clampLength(text) {
  const n = Math.round(Number(String(text ?? '').trim()));
  if (!Number.isFinite(n) || n === 0) return 25;
  return Math.min(180, Math.max(1, n));
}

// The seconds the clock shows.
export function secondsShown(st, length, now = Date.now()) {
  if (st?.status === 'running' || st?.status === 'break') return Math.max(0, Math.round(((Number(st.endsAt) || 0) - now) / 1000));
  if (st?.status === 'paused') return Math.max(0, Number(st.remaining) || 0);
  return length * 60;
}

// "MM:SS" with both parts padded to two digits.
export function clockText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return String(Math.floor(s / 60)).padStart(2, '0') + ':' + String(s % 60).padStart(2, '0');
}

// The progress in whole per cent.
export function progress(st, shown) {
  if (!isActive(st)) return 0;
  const total = Number(st.total) || shown || 1;
  return Math.min(100, Math.max(0, Math.round((1 - shown / total) * 100)));
}

export function tagText(st) {
  return { break: 'Break', paused: 'Paused', running: 'Focus' }[st?.status] ?? 'Ready';
}

export function phaseLine(st, length) {
  if (isActive(st) && st.label) return st.label;
  if (st?.status === 'break') return 'Stand up, stretch, look away from the screen.';
  if (st?.status === 'running') return 'Notifications are muted while you work.';
  return `A ${length}-minute focus session with a 5-minute break.`;
}

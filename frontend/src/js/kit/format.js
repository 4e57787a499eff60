// Text formatting of times, durations and sizes, and the debounce helper. Pure: no DOM, no
// bridge calls, no events.

// A duration in seconds, by its absolute value: "89s", "2 min", "2 h", "2 d".
export function dur(seconds) {
  const a = Math.abs(Number(seconds) || 0);
  if (a < 90) return `${Math.round(a)}s`;
  if (a < 5400) return `${Math.round(a / 60)} min`;
  if (a < 129600) return `${Math.round(a / 3600)} h`;
  return `${Math.round(a / 86400)} d`;
}

// How long ago a Unix-ms time was: "never", "just now", "5 min ago", "in 2 min".
export function ago(ms, now = Date.now()) {
  if (!ms) return 'never';
  const d = (now - ms) / 1000;
  if (d < -60) return `in ${dur(-d)}`;
  if (d < 45) return 'just now';
  return `${dur(d)} ago`;
}

// A Unix-ms time as local date (medium) and time (short); "—" for none.
export function when(ms) {
  if (!ms) return '—';
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// A byte count in units of 1024: "512 B", "1.5 KB", "3.2 MB", "1.25 GB".
export function bytes(n) {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`;
  if (b < 1073741824) return `${(b / 1048576).toFixed(1)} MB`;
  return `${(b / 1073741824).toFixed(2)} GB`;
}

// Calls fn with the last arguments once ms have passed since the last call.
export function debounce(fn, ms) {
  let timer;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// The Advanced page's decisions that need no document: its tabs and opening tab, how a typed
// number becomes a stored setting, provider tier and status labels, the balancer's lines, the
// capability and audit filters and the audit outcome styles. Pure: no DOM, no bridge calls,
// no events.

// [id, label] of the tabs in order; "dev" only in the developer build.
export function advancedTabs(dev) {
  const list = [
    ['routing', 'Model routing'],
    ['brain', 'Brain & search'],
    ['features', 'Capabilities'],
    ['audit', 'Audit log'],
    ['health', 'Self-healing'],
  ];
  if (dev) list.push(['dev', 'Developer']);
  return list;
}

// The tab a visit opens: the requested id when the page has it, else "routing".
export function openingTab(requested, dev) {
  return advancedTabs(dev).some(([id]) => id === requested) ? requested : 'routing';
}

// The number fields: [min, max, fallback]. Zero, an empty field or text that is not a number
// counts as the fallback; anything else is clamped into the range.
export const NUMBER_LIMITS = Object.freeze({
  rateLimitPerMin: [1, 600, 40],
  rateLimitBurst: [1, 600, 10],
  memoryBudget: [100, 8000, 1200],
  briselEverySeconds: [10, 86400, 120],
});

export function clampSetting(key, raw) {
  const [min, max, fallback] = NUMBER_LIMITS[key];
  const text = String(raw ?? '').trim();
  const n = text === '' ? NaN : Number(text);
  if (!Number.isFinite(n) || n === 0) return fallback;
  return Math.min(max, Math.max(min, Math.round(n)));
}

// The port field: the typed number, or 0 when empty or not a number.
export function portValue(raw) {
  const n = Number(String(raw ?? '').trim());
  return String(raw ?? '').trim() === '' || !Number.isFinite(n) ? 0 : Math.round(n);
}

// What a rate field shows: the setting, else the balancer's figure, else the fallback.
export function rateShown(setting, balancer, fallback) {
  if (Number(setting) > 0) return Number(setting);
  if (Number(balancer) > 0) return Number(balancer);
  return fallback;
}

export const TIERS = Object.freeze({ local: 'Local', fast: 'Fast', smart: 'Smart', custom: 'Custom' });
export const tierLabel = (tier) => TIERS[tier] ?? String(tier ?? '');

// The status tag of a provider row: [text, ready].
export function providerTag(row) {
  if (row?.configured) return row.enabled ? ['ready', true] : ['disabled', false];
  return [row?.needsKey ? 'needs key' : 'not set up', false];
}

// The monospace meta line: default model, base URL and key preview, the present ones.
export const providerMeta = (row) =>
  [row?.defaultModel, row?.baseUrl, row?.keyPreview].filter((x) => x).join(' · ');

// The record ConfigureProvider takes for the "Enabled" switch: the row's addresses and models,
// the stored entry over them, and the switch's state last.
export function enablePayload(row, entry, enabled) {
  return {
    baseUrl: row?.baseUrl ?? '',
    defaultModel: row?.defaultModel ?? '',
    embedModel: row?.embedModel ?? '',
    ...(entry && typeof entry === 'object' ? entry : {}),
    enabled,
  };
}

// The balancer's cache line.
export function cacheLine(lb) {
  const c = lb?.cache ?? {};
  const rows = Array.isArray(lb?.providers) ? lb.providers : [];
  return 'Cache: ' + (c.entries ?? 0) + ' responses · ' + (c.hits ?? 0) + ' hits / ' + (c.misses ?? 0) + ' misses' +
    (rows.length ? '' : ' · no provider activity yet');
}

// One balancer row: {dot: 'bad' | 'fail' | 'ok', meta}.
export function balancerRow(p) {
  const ok = Number(p?.ok) || 0;
  const fail = Number(p?.fail) || 0;
  const meta = (ok + fail) + ' calls · ' + fail + ' failures · ' + (Number(p?.inflight) || 0) + ' in flight' +
    (p?.coolingDown ? ' · resting 30s' : '');
  return { dot: p?.coolingDown ? 'bad' : fail > 0 ? 'fail' : 'ok', meta };
}

// The capabilities the lower-cased query matches, grouped by category in first-seen order:
// [[category, [capability…]]…].
export function groupFeatures(list, query) {
  const q = String(query ?? '').trim().toLowerCase();
  const groups = new Map();
  for (const f of Array.isArray(list) ? list : []) {
    const hay = (String(f?.name ?? '') + String(f?.category ?? '') + String(f?.id ?? '')).toLowerCase();
    if (q && !hay.includes(q)) continue;
    const cat = String(f?.category ?? '');
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push(f);
  }
  return [...groups];
}

export const AUDIT_LIMIT = 300;

// The audit rows the lower-cased filter matches in their JSON text, at most AUDIT_LIMIT.
export function filterAudit(rows, filter) {
  const q = String(filter ?? '').trim().toLowerCase();
  const all = Array.isArray(rows) ? rows : [];
  const shown = q ? all.filter((r) => JSON.stringify(r).toLowerCase().includes(q)) : all;
  return shown.slice(0, AUDIT_LIMIT);
}

// The outcome tag: [text, style] with style "" (plain), "bad" or "warn".
export function outcomeTag(outcome) {
  const o = String(outcome ?? '');
  if (!o) return ['—', 'warn'];
  if (o === 'ok' || o === 'allowed') return [o, ''];
  if (o === 'denied' || o === 'error' || o === 'blocked') return [o, 'bad'];
  return [o, 'warn'];
}

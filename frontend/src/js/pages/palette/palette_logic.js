// The command palette's decisions: the static item tables, the score of a query against a text
// and the listing (which items, in what order). Items carry an `action` the palette runs; here
// actions are opaque. Pure: no DOM, no bridge calls, no events.

export const PALETTE_PAGES = Object.freeze([
  ['chat', 'Chat', 'chat'], ['voice', 'Voice', 'mic'], ['create', 'Create', 'image'],
  ['bees', 'Zizo-Riri', 'bee'], ['focus', 'Focus', 'timer'], ['automations', 'Automations', 'bolt'],
  ['coding', 'Agentic coding', 'code'], ['hub', 'Messaging hub', 'send'], ['memory', 'Memory', 'memory'],
  ['library', 'Library', 'library'], ['integrations', 'Integrations', 'plug'], ['security', 'Security', 'shield'],
  ['settings', 'Settings', 'sliders'], ['graph', 'Knowledge graph', 'graph'], ['advanced', 'Advanced', 'wrench'],
]);

export const PALETTE_SETTINGS = Object.freeze([
  ['general', 'General'], ['appearance', 'Appearance'], ['voice', 'Voice & listening'], ['hands', 'Finger drag'],
  ['widget', 'Floating widget'], ['sounds', 'Sounds'], ['models', 'AI models'], ['shortcuts', 'Shortcuts'],
  ['account', 'Account'], ['remote', 'Remote access'], ['updates', 'Updates'], ['backup', 'Backups'], ['about', 'About'],
]);

export const CACHE_MS = 30000;
export const MAX_SHOWN = 40;
const NAME_BONUS = 2000;

// The score of query q against text s (both lower-cased here): a substring scores 1000 minus
// its position; else a subsequence whose matched span is not much longer than q scores 100 +
// max(0, 40 − slack); anything else 0.
export function score(query, text) {
  const q = String(query ?? '').toLowerCase();
  const s = String(text ?? '').toLowerCase();
  const at = s.indexOf(q);
  if (at !== -1) return 1000 - at;
  let k = 0;
  let first = -1;
  let last = -1;
  for (let i = 0; i < s.length && k < q.length; i++) {
    if (s[i] !== q[k]) continue;
    if (first === -1) first = i;
    last = i;
    k++;
  }
  if (k < q.length) return 0;
  const slack = last - first + 1 - q.length;
  if (slack > q.length + 2) return 0;
  return 100 + Math.max(0, 40 - slack);
}

// The score of an item: a name match raised above every group-and-hint match.
export function itemScore(query, item) {
  const byName = score(query, item.name);
  if (byName > 0) return byName + NAME_BONUS;
  return score(query, `${item.group} ${item.hint ?? ''}`);
}

// The items to show for a query, among all items in their built order: for an empty query the
// actions, the pages and the five most recent conversations (`recent`, in their order);
// otherwise every item with a score above 0, best first, ties in built order. At most 40.
export function listing(query, items, recent = []) {
  const q = String(query ?? '').trim();
  if (!q) {
    return [
      ...items.filter((it) => it.group === 'Action'),
      ...items.filter((it) => it.group === 'Page'),
      ...recent.slice(0, 5),
    ].slice(0, MAX_SHOWN);
  }
  return items
    .map((it, i) => ({ it, i, s: itemScore(q, it) }))
    .filter((x) => x.s > 0)
    .sort((x, y) => y.s - x.s || x.i - y.i)
    .slice(0, MAX_SHOWN)
    .map((x) => x.it);
}

// A cache of one asynchronous fetch, renewed when older than CACHE_MS; the time is taken when
// the fetch starts, and a failed fetch counts as the empty value.
export function fetchCache(fetch, empty, now = () => Date.now()) {
  let at = -Infinity;
  let pending = null;
  return () => {
    const t = now();
    if (!pending || t - at > CACHE_MS) {
      at = t;
      pending = Promise.resolve()
        .then(fetch)
        .catch(() => empty);
    }
    return pending;
  };
}

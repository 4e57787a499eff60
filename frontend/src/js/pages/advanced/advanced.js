// The Advanced page: model routing with load balancing, rate limits and the provider list; memory,
// learning and web-search knobs with the webhook port; the capability catalogue; the audit log;
// the self-healing status; and, in the developer build, a developer tab. The opening tab comes
// from the shared state's `advancedTab`, which is cleared at once.
// Calls: Providers, LoadBalancer, ConfigureProvider, SetSearchKey, Features, AuditLog, Health,
// HealAll (settings through patchSettings). Events: announces the page-internal "ardun:go"
// ("graph").

import { S, call, guard, patchSettings } from '../../core/state.js';
import { h, icon, mount, toast, promptBox, field, select, switchEl, seg, when, ago, debounce } from '../../kit/dom.js';
import { shell, tabs } from '../../kit/pagekit.js';
import { settingSwitch } from '../settings/settings_kit.js';
import { hidden, configureProvider } from '../providers/providers.js';
import {
  advancedTabs, openingTab, clampSetting, portValue, rateShown, tierLabel, providerTag, providerMeta,
  enablePayload, cacheLine, balancerRow, groupFeatures, filterAudit, outcomeTag, AUDIT_LIMIT,
} from './advanced_logic.js';
import { message } from '../../kit/words.js';

const settings = () => S.settings ?? {};
const save = (patch) => patchSettings(patch, false).catch(() => {});


const card = (title, note, ...body) =>
  h('section', { class: 'card adv-card' },
    h('div', { class: 'card-head' }, h('div', {}, h('b', {}, title), note ? h('div', { class: 'muted small' }, note) : null)),
    body);

const line = (label, hint, control) =>
  h('div', { class: 'adv-line' },
    h('div', { class: 'grow' }, h('b', {}, label), hint ? h('div', { class: 'muted small' }, hint) : null), control);

// A number field that writes the clamped value of `key` when it changes.
function numberInput(key, value, { min, max, step = 1, label }) {
  const input = h('input', {
    type: 'number', min, max, step, value: String(value), 'aria-label': label, class: 'adv-num',
    onchange: () => {
      const v = clampSetting(key, input.value);
      input.value = String(v);
      save({ [key]: v });
    },
  });
  return input;
}

async function routingTab(view, ctx, redraw) {
  const dev = Boolean(S.init?.dev);
  let rows = await call('Providers').catch(() => S.init?.providers);
  const lb = await call('LoadBalancer').catch(() => null);
  if (!view.isConnected) return;
  rows = (Array.isArray(rows) ? rows : []).filter((r) => dev || !hidden(r));
  const s = settings();
  const router = { ...(s.router ?? {}) };
  const writeRouter = (k, v) => {
    router[k] = v;
    save({ router: { ...router } });
  };

  const model = h('input', {
    class: 'mono', placeholder: 'Model override (optional)', value: router.model ?? '', 'aria-label': 'Model',
    onchange: () => writeRouter('model', model.value.trim()),
  });
  const routing = card('Routing', 'How Ardun picks a model for each message',
    seg([['hybrid', 'Hybrid (best value)'], ['local-first', 'Local first'], ['quality', 'Best quality'], ['fixed', 'Fixed model']],
      router.strategy || 'hybrid', (v) => writeRouter('strategy', v)),
    h('div', { class: 'adv-grid2' },
      field('Preferred provider',
        select([['', 'Automatic'], ...rows.filter((r) => r.configured).map((r) => [r.id, r.label])], router.provider ?? '',
          (v) => writeRouter('provider', v), { 'aria-label': 'Preferred provider' }),
        'Used by “Fixed”, preferred by the others'),
      field('Model', model)),
    line('Allow cloud providers', null, switchEl(router.allowCloud !== false, (on) => writeRouter('allowCloud', on), 'Allow cloud providers')),
    h('p', { class: 'muted small' }, 'Simple messages go to fast/cheap or local models, complex ones to stronger models, with automatic fallback and response caching.'));

  const balance = card('Load balancing & rate limits', 'Provider health and request throttling',
    line('Balance across equally-ranked providers',
      'Sends new requests to the healthiest, least-busy model and temporarily benches a provider after repeated failures',
      settingSwitch('loadBalance', (x) => x.loadBalance !== false, 'Balance across equally-ranked providers')),
    h('div', { class: 'adv-grid2' },
      field('Requests per minute', numberInput('rateLimitPerMin', rateShown(s.rateLimitPerMin, lb?.perMinute, 40), { min: 1, max: 600, label: 'Requests per minute' }),
        'How many chat/speak actions Ardun allows per minute (1–600)'),
      field('Burst', numberInput('rateLimitBurst', rateShown(s.rateLimitBurst, lb?.burst, 10), { min: 1, max: 600, label: 'Burst' }),
        'Extra requests allowed in a sudden burst')),
    lb ? h('div', { class: 'adv-lb' },
      h('div', { class: 'muted small adv-cache' }, cacheLine(lb)),
      (Array.isArray(lb.providers) ? lb.providers : []).map((p) => {
        const r = balancerRow(p);
        return h('div', { class: 'adv-lb-row' }, h('span', { class: 'dot adv-dot-' + r.dot }),
          h('b', {}, p.provider ?? ''), h('span', { class: 'muted small' }, r.meta));
      })) : null);

  const list = h('div', { class: 'item-list' }, rows.map((r) => providerItem(r, ctx, redraw)));
  mount(view, routing, balance, h('h3', { class: 'adv-heading' }, 'Providers'), list);
}

function providerItem(r, ctx, redraw) {
  const [tag, ready] = providerTag(r);
  return h('div', { class: 'card item adv-provider', dataset: { id: r.id } },
    h('span', { class: 'adv-letter' + (r.configured ? ' on' : '') }, String(r.label ?? r.id ?? '?').charAt(0).toUpperCase()),
    h('div', { class: 'item-main' },
      h('div', { class: 'row' }, h('b', {}, r.label ?? r.id), h('span', { class: 'tag' }, tierLabel(r.tier)),
        r.local ? h('span', { class: 'tag' }, 'on-device') : null,
        h('span', { class: 'tag' + (ready ? ' on' : ' muted') }, tag)),
      h('div', { class: 'mono small muted' }, providerMeta(r))),
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'btn small', onclick: () => configureProvider(r, () => {
        redraw();
        ctx?.refreshChrome?.();
      }) }, icon('sliders', 14), 'Configure'),
      switchEl(r.enabled, async (on) => {
        await call('ConfigureProvider', r.id, enablePayload(r, settings().providers?.[r.id], on));
      }, 'Enabled')));
}

function brainTab(view, redraw) {
  const s = settings();
  const dev = Boolean(S.init?.dev);
  const memory = card('Memory & learning', null,
    field('Memory context budget (tokens)',
      numberInput('memoryBudget', Number(s.memoryBudget) > 0 ? s.memoryBudget : 1200, { min: 100, max: 8000, step: 100, label: 'Memory context budget (tokens)' }),
      'How much remembered context goes into each prompt (100–8000)'),
    dev ? line('Brisel uses an LLM to consolidate', 'Developer edition only',
      settingSwitch('briselUseLLM', (x) => Boolean(x.briselUseLLM), 'Brisel uses an LLM to consolidate')) : null,
    dev ? field('Brisel learning interval (seconds)',
      numberInput('briselEverySeconds', Number(s.briselEverySeconds) > 0 ? s.briselEverySeconds : 120, { min: 10, max: 86400, label: 'Brisel learning interval (seconds)' })) : null,
    line('Proactive suggestions', 'Reminders and nudges',
      settingSwitch('proactive', (x) => Boolean(x.proactive), 'Proactive suggestions')));

  const keys = S.init?.searchKeys ?? {};
  const engineRow = (engine) => {
    const name = engine.charAt(0).toUpperCase() + engine.slice(1);
    return h('div', { class: 'adv-line', dataset: { engine } },
      h('b', { class: 'grow' }, name),
      h('span', { class: 'tag' + (keys[engine] ? ' on' : '') }, keys[engine] ? 'key saved' : 'no key'),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        const key = await promptBox(name + ' API key', name + ' API key', '', { placeholder: 'Paste key (empty removes it)', password: true });
        if (key === null || key === undefined) return;
        const trimmed = String(key).trim();
        const done = await guard(async () => {
          await call('SetSearchKey', engine, trimmed);
          return true;
        }, 'Saved');
        if (!done) return;
        if (S.init) S.init.searchKeys = { ...(S.init.searchKeys ?? {}), [engine]: trimmed !== '' };
        redraw();
      } }, 'Set key'));
  };
  const search = card('Web search', null,
    seg([['auto', 'Auto'], ['brave', 'Brave'], ['tavily', 'Tavily'], ['duckduckgo', 'DuckDuckGo']], s.searchEngine || 'auto',
      (v) => save({ searchEngine: v })),
    h('p', { class: 'muted small' }, 'DuckDuckGo needs no key. Auto uses the best engine you have a key for.'),
    engineRow('brave'), engineRow('tavily'));

  // The listener always runs: a port outside 1024–65535 (0 included) is stored as 47621, and a
  // busy port makes the server take any free one.
  const port = h('input', {
    type: 'number', min: 0, max: 65535, value: String(s.webhookPort || 0), class: 'adv-num', 'aria-label': 'Local webhook port',
    onchange: async () => {
      const rec = await patchSettings({ webhookPort: portValue(port.value) }, false).catch(() => null);
      if (rec && port.isConnected) port.value = String(rec.webhookPort ?? 0);
    },
  });
  mount(view,
    h('div', { class: 'adv-grid2' }, memory, search),
    h('h3', { class: 'adv-heading' }, 'Automation webhooks'),
    h('section', { class: 'card adv-card' },
      field('Local webhook port', port,
        'Listens on 127.0.0.1 only; each rule has its own secret token. Always on: a port outside 1024–65535 uses 47621, and a busy port falls back to a free one.')));
}

async function featuresTab(view) {
  const list = await call('Features').then((l) => (Array.isArray(l) ? l : []), () => []);
  if (!view.isConnected) return;
  const out = h('div', { class: 'adv-features' });
  const draw = (q) => {
    const groups = groupFeatures(list, q);
    if (!groups.length) return mount(out, h('div', { class: 'card empty muted' }, 'No matching capability'));
    mount(out, groups.map(([cat, items]) => h('section', { class: 'card adv-card' },
      h('div', { class: 'card-head' }, h('b', {}, cat), h('span', { class: 'tag' }, String(items.length))),
      h('div', { class: 'chips' }, items.map((f) => h('span', { class: 'chip', title: f.id ?? '' },
        f.dynamic ? icon('plug', 12) : null, f.name ?? ''))))));
  };
  const later = debounce(draw, 150);
  const search = h('input', {
    type: 'search', class: 'grow', placeholder: 'Search ' + list.length + ' capabilities…', 'aria-label': 'Search capabilities',
    oninput: () => later(search.value),
  });
  draw('');
  mount(view, h('section', { class: 'card adv-card row' }, search, h('span', { class: 'tag' }, list.length + ' features')), out);
}

async function auditTab(view) {
  let rows = [];
  try {
    const r = await call('AuditLog', AUDIT_LIMIT);
    rows = Array.isArray(r) ? r : [];
  } catch (err) {
    toast(message(err), { error: true });
  }
  if (!view.isConnected) return;
  const out = h('div', { class: 'item-list adv-audit' });
  const draw = (q) => {
    const shown = filterAudit(rows, q);
    if (!shown.length) {
      return mount(out, h('div', { class: 'card empty muted' }, String(q ?? '').trim() ? 'No entries match the filter' : 'Nothing logged yet'));
    }
    mount(out, shown.map((r) => {
      const [text, style] = outcomeTag(r.outcome);
      return h('div', { class: 'card adv-audit-row' },
        h('span', { class: 'tag adv-outcome' + (style ? ' ' + style : ''), title: text }, text),
        h('div', { class: 'grow' },
          h('div', {}, h('b', { class: 'mono small' }, r.action ?? ''), ' ', h('span', { class: 'muted small' }, r.actor ?? '')),
          r.detail ? h('div', { class: 'mono small adv-detail' }, r.detail) : null),
        h('span', { class: 'muted small adv-when' }, when(r.ts)));
    }));
  };
  const later = debounce(draw, 150);
  const filter = h('input', { type: 'search', class: 'grow', placeholder: 'Filter…', 'aria-label': 'Filter audit log', oninput: () => later(filter.value) });
  draw('');
  mount(view, h('section', { class: 'card adv-card row' }, filter,
    h('span', { class: 'muted small' }, rows.length + ' entries · secrets are redacted before logging')), out);
}

async function healthTab(view) {
  let rows = await call('Health').then((r) => (Array.isArray(r) ? r : []), () => []);
  if (!view.isConnected) return;
  const grid = h('div', { class: 'adv-health' });
  const draw = () => mount(grid, rows.map((r) => h('div', { class: 'card adv-health-item', dataset: { name: r.name } },
    h('div', { class: 'row' }, h('span', { class: 'dot ' + (r.healthy ? 'ok' : 'bad') }), h('b', {}, r.name ?? '')),
    h('div', { class: 'muted small' }, (r.healthy ? 'Healthy' : 'Unhealthy') + ' · healed ' + (r.heals ?? 0) + '× · checked ' + ago(r.checked)),
    r.lastError ? h('div', { class: 'bad small' }, r.lastError) : null)));
  const btn = h('button', { type: 'button', class: 'btn', onclick: async () => {
    btn.disabled = true;
    const next = await guard(() => call('HealAll'), 'Health check complete');
    btn.disabled = false;
    if (Array.isArray(next)) {
      rows = next;
      draw();
    }
  } }, icon('refresh', 14), 'Check & heal all');
  draw();
  mount(view, h('section', { class: 'card adv-card' },
    h('div', { class: 'card-head' }, h('div', {}, h('b', {}, 'Self-healing'),
      h('div', { class: 'muted small' }, 'Subsystems are checked every minute and restarted automatically when they fail.')), btn)), grid);
}

function devTab(view) {
  mount(view, h('section', { class: 'card adv-card' },
    h('div', { class: 'card-head' }, h('b', {}, 'Developer edition'), h('span', { class: 'tag warn' }, 'dev')),
    h('p', { class: 'muted' }, 'Brisel V1 trains in the background in this build only. Production builds do not include Brisel.'),
    h('button', { type: 'button', class: 'btn', onclick: () => document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'graph' })) },
      icon('graph', 14), 'Knowledge graph')));
}

export function advancedPage(main, ctx = {}) {
  const dev = Boolean(S.init?.dev);
  const { page, body } = shell(main, 'Advanced',
    'For power users: model routing, provider details, search engines, diagnostics and logs. Most people never need this page.');
  page.className += ' advanced-page';
  const initial = openingTab(S.advancedTab, dev);
  S.advancedTab = '';
  let set = null;
  const redraw = () => set?.redraw();
  set = tabs(page, body, advancedTabs(dev), initial, (id, view) => {
    switch (id) {
      case 'routing': return routingTab(view, ctx, redraw);
      case 'brain': return brainTab(view, redraw);
      case 'features': return featuresTab(view);
      case 'audit': return auditTab(view);
      case 'health': return healthTab(view);
      case 'dev': return devTab(view);
      default: return undefined;
    }
  });
}

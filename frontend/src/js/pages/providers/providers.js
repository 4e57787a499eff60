// Connecting model providers: the simple provider cards (online services with "paste a key",
// local servers with status, model choice and picture-capable model installs), the key dialog
// they open, and the full configuration dialog of one provider that the advanced page opens.
// Calls: Providers, SetProviderKey, ConfigureProvider, TestProvider, PullModel, GetSettings,
// ChooseFile, OpenExternal.
// Events: "model:pull" (progress of a model install, shown on its chip while it runs).

import { S, call, on, applySettings } from '../../core/state.js';
import { h, icon, toast, modal, confirmBox, field, select } from '../../kit/dom.js';
import {
  KEY_PAGES, LOCAL_HELP, cardButtons, describe, hidden, isReady, missingVision, modelOptions,
  offersModels, pullPercent, statusLine, statusTag, currentModel,
} from './providers_logic.js';
import { message } from '../../kit/words.js';

export { KEY_PAGES, hidden };

const entryOf = (id) => S.settings?.providers?.[id] ?? {};
const spinner = () => h('span', { class: 'spin' });
const firstLetter = (label) => Array.from(String(label || '?'))[0].toUpperCase();

function openPage(url) {
  call('OpenExternal', url).catch((err) => toast(message(err), { error: true }));
}

// Applies the stored settings to the page (a failure is ignored) and redraws the chrome.
async function refreshSettings(ctx) {
  try {
    applySettings(await call('GetSettings'));
  } catch {
    // the cards still show the provider rows; the settings come with the next event
  }
  ctx?.refreshChrome?.();
}

// The key dialog of one online row; resolves with the new provider list, or undefined.
export async function askKey(row) {
  const page = KEY_PAGES[row.id];
  const input = h('input', {
    type: 'password',
    autocomplete: 'off',
    placeholder: row.hasKey ? 'Paste a new key to replace the saved one' : 'Paste your API key here',
  });
  const result = h('div', { class: 'key-result' });
  const show = (...nodes) => result.replaceChildren(...nodes);
  const body = h('div', { class: 'key-dialog' },
    describe(row) ? h('p', { class: 'muted' }, describe(row)) : null,
    page?.url ? h('p', {}, '1. ', h('a', { href: page.url, onclick: (e) => {
      e.preventDefault();
      openPage(page.url);
    } }, 'Get a key from ' + row.label), ' (opens your browser)') : null,
    h('p', {}, '2. Paste it below. Ardun checks it and picks the best current model automatically.'),
    field('API key', input, 'Stored encrypted on this PC. It is only ever sent to ' + row.label + '.'),
    result);
  return modal('Connect ' + row.label, body, [
    { label: 'Cancel', value: undefined },
    { label: 'Connect', kind: 'primary', run: async () => {
      const key = input.value.trim();
      if (!key) {
        show(h('span', { class: 'tag bad' }, 'Paste a key first'));
        return false;
      }
      show(h('span', { class: 'row' }, spinner(), ' Checking the key with ' + row.label + '…'));
      let list;
      try {
        list = await call('SetProviderKey', row.id, key);
      } catch (err) {
        show(h('span', { class: 'bad' }, 'Not working ' + message(err)));
        return false;
      }
      const mine = (list ?? []).find((r) => r.id === row.id);
      if (mine?.status === 'error') {
        show(h('span', { class: 'bad' }, 'Not working ' + (mine.statusText || 'The key was rejected')));
        return false;
      }
      if ((row.id === 'openai' || row.id === 'groq') && S.init) {
        S.init.searchKeys = { ...(S.init.searchKeys ?? {}), [row.id === 'openai' ? 'openaiVoice' : 'groqVoice']: true };
      }
      toast(row.label + ' connected' + (mine?.defaultModel ? ' · ' + mine.defaultModel : ''));
      return list ?? [];
    } },
  ]);
}

// The provider cards drawn into el; returns the draw step (given a list, or fetching one).
// Options: compact (the first-run setup's form, without the heading card and the advanced line).
export function simpleProviders(el, ctx = {}, { compact = false } = {}) {
  const unsubs = [];
  async function draw(given) {
    let rows = given;
    if (!rows) {
      try {
        rows = await call('Providers');
      } catch {
        rows = S.init?.providers ?? [];
      }
    }
    rows = (rows ?? []).filter((r) => !hidden(r));
    if (S.init) S.init.providers = rows;
    const online = rows.filter((r) => !r.local);
    const local = rows.filter((r) => r.local);
    for (const u of unsubs.splice(0)) u();
    const parts = [
      compact ? null : h('div', { class: 'card prov-intro' },
        h('h3', {}, 'Connect an AI model'),
        h('b', { class: isReady(rows) ? 'ready' : 'not-ready' }, isReady(rows) ? 'You are ready to chat' : 'Add at least one key to start'),
        h('p', { class: 'muted' }, 'Ardun works with the AI services you already use. Paste a key and Ardun checks it, then picks the best current model. Google Gemini and Groq have free tiers. Ollama runs free models right on this PC, including ones that can see pictures.')),
      h('h4', { class: 'prov-head' }, 'Online AI services'),
      h('div', { class: compact ? 'prov-grid compact' : 'prov-grid' }, online.map(card)),
      h('h4', { class: 'prov-head' }, 'On this PC (free, private)'),
      h('div', { class: compact ? 'prov-grid compact' : 'prov-grid' }, local.map(card)),
      compact ? null : h('p', { class: 'muted row' }, 'Routing, base URLs and embedding models are in Advanced.',
        h('button', { type: 'button', class: 'btn small', onclick: () =>
          document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'advanced' })) }, 'Advanced')),
    ];
    el.replaceChildren(...parts.filter(Boolean));
  }

  function card(row) {
    const tag = statusTag(row);
    const line = statusLine(row, entryOf(row.id));
    const lineEl = h('div', { class: line.bad ? 'prov-line bad' : 'prov-line muted' }, line.text);
    const kids = [
      h('div', { class: 'prov-top' },
        h('span', { class: row.status === 'ok' ? 'prov-badge on' : 'prov-badge' }, firstLetter(row.label)),
        h('div', { class: 'grow' },
          h('div', { class: 'row prov-title' }, h('b', {}, row.label),
            h('span', { class: tag.kind ? `tag ${tag.kind}` : 'tag' }, tag.text),
            row.vision?.length ? h('span', { class: 'tag', title: 'A model that can see pictures is installed' }, 'Pictures') : null),
          lineEl)),
    ];
    if (offersModels(row)) {
      const opts = modelOptions(row, entryOf(row.id));
      kids.push(select(opts.map((o) => [o.value, o.label]), currentModel(row, entryOf(row.id)), async (model) => {
        try {
          const entry = { ...entryOf(row.id), enabled: true, defaultModel: model };
          await call('ConfigureProvider', row.id, entry);
          await refreshSettings(ctx);
          lineEl.className = 'prov-line muted';
          lineEl.textContent = 'Using ' + model;
        } catch (err) {
          toast(message(err), { error: true });
        }
      }, { class: 'prov-model', 'aria-label': row.label + ' model' }));
    }
    const missing = missingVision(row);
    if (missing.length) {
      kids.push(h('div', { class: 'prov-vision' },
        h('div', { class: 'muted small' }, 'No model here can see pictures yet. Install a free one:'),
        h('div', { class: 'chips' }, missing.map(pullChip))));
    }
    kids.push(h('div', { class: 'prov-actions' }, cardButtons(row).map((b) => button(row, b))));
    return h('div', { class: 'card prov-card', dataset: { provider: row.id } }, kids);
  }

  function pullChip(name) {
    const chip = h('button', { type: 'button', class: 'chip', onclick: async () => {
      chip.disabled = true;
      const pct = h('span', { class: 'pull-pct' });
      chip.replaceChildren(spinner(), ' ' + name + ' ', pct);
      const stop = on('model:pull', (p) => {
        if (p?.model === name) pct.textContent = pullPercent(p);
      });
      unsubs.push(stop);
      try {
        await call('PullModel', 'ollama', name);
        toast(name + ' is ready — Ardun can see pictures now');
        stop();
        await draw();
      } catch (err) {
        stop();
        toast('Could not install ' + name + ': ' + message(err), { error: true });
        chip.disabled = false;
        chip.replaceChildren('+ ' + name);
      }
    } }, '+ ' + name);
    return chip;
  }

  function button(row, kind) {
    switch (kind) {
      case 'getKey':
        return h('button', { type: 'button', class: 'btn small', onclick: () => openPage(KEY_PAGES[row.id].url) }, 'Get key');
      case 'download':
        return h('button', { type: 'button', class: 'btn small', onclick: () => openPage(LOCAL_HELP[row.id].url) }, 'Download');
      case 'key':
        return h('button', { type: 'button', class: row.hasKey ? 'btn small' : 'btn small primary', onclick: async () => {
          const list = await askKey(row);
          if (list) {
            await refreshSettings(ctx);
            await draw(list);
          }
        } }, row.hasKey ? 'Change key' : 'Add key');
      case 'check': {
        const btn = h('button', { type: 'button', class: 'btn small', onclick: async () => {
          btn.disabled = true;
          btn.replaceChildren(spinner(), ' Check');
          try {
            await call('TestProvider', row.id);
            toast(row.label + ' is working');
          } catch (err) {
            // The failure names the provider already when it is one of ours.
            const text = message(err);
            toast(text.startsWith(row.label) ? text : row.label + ': ' + text, { error: true });
          }
          await draw();
        } }, 'Check');
        return btn;
      }
      case 'remove':
        return h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Remove key', title: 'Remove key', onclick: async () => {
          const ok = await confirmBox('Remove the ' + row.label + ' key?', 'Ardun will stop using ' + row.label + '.', 'Remove', true);
          if (!ok) return;
          try {
            const list = await call('SetProviderKey', row.id, '');
            if (list) {
              await refreshSettings(ctx);
              await draw(list);
            }
          } catch (err) {
            toast(message(err), { error: true });
          }
        } }, icon('trash', 15));
      default:
        return null;
    }
  }

  draw().catch((err) => toast(message(err), { error: true }));
  return draw;
}

// The full configuration dialog of one provider; done() runs after a successful save.
export function configureProvider(row, done) {
  const entry = entryOf(row.id);
  const val = (k, rk) => entry[k] || (rk ? row[rk] : '') || '';
  const input = (value, placeholder, type = 'text') => h('input', { type, value, placeholder, autocomplete: 'off' });
  const withKey = row.needsKey || row.hasKey;
  const key = withKey
    ? input('', row.hasKey ? 'Saved (' + (row.keyPreview || '') + ') — paste to replace' : 'API key', 'password')
    : null;
  const baseUrl = input(val('baseUrl', 'baseUrl'), 'https://…/v1');
  const model = input(val('defaultModel', 'defaultModel'), 'Default model');
  const embed = input(val('embedModel', 'embedModel'), 'Embedding model (optional)');
  const gguf = row.id === 'gguf' || row.kind === 'gguf';
  const modelPath = gguf ? input(val('modelPath'), '/home/you/models/model.gguf') : null;
  const serverPath = gguf ? input(val('serverPath'), '/usr/local/bin/llama-server') : null;
  const browse = (target, title) => h('button', { type: 'button', class: 'btn small', onclick: async () => {
    try {
      const path = await call('ChooseFile', title, '');
      if (path) target.value = path;
    } catch (err) {
      toast(message(err), { error: true });
    }
  } }, 'Browse');
  const results = h('div', { class: 'test-results' });

  async function saveAll() {
    const k = key?.value.trim() ?? '';
    if (k) await call('SetProviderKey', row.id, k);
    const next = {
      enabled: true,
      baseUrl: baseUrl.value.trim(),
      defaultModel: model.value.trim(),
      embedModel: embed.value.trim(),
      modelPath: modelPath?.value.trim() ?? '',
      serverPath: serverPath?.value.trim() ?? '',
    };
    await call('ConfigureProvider', row.id, next);
    applySettings(await call('GetSettings'));
  }

  const body = h('div', { class: 'config-dialog' },
    key ? field('API key', key, 'Stored encrypted on this PC. Never shown again.') : null,
    field('Base URL', baseUrl, row.local ? 'Local server address' : 'Leave as-is unless you use a proxy or compatible gateway'),
    h('div', { class: 'two' }, field('Default model', model), field('Embedding model', embed)),
    gguf ? field('GGUF model file', h('div', { class: 'row' }, modelPath, browse(modelPath, 'Choose a .gguf model'))) : null,
    gguf ? field('llama-server executable', h('div', { class: 'row' }, serverPath, browse(serverPath, 'Choose llama-server')),
      'Ardun starts it on 127.0.0.1 when needed') : null,
    results);

  return modal('Configure ' + row.label, body, [
    { label: 'Cancel', value: undefined },
    { label: 'Test connection', run: async () => {
      results.replaceChildren(h('span', { class: 'row' }, spinner(), ' Testing…'));
      try {
        await saveAll();
      } catch (err) {
        results.replaceChildren(h('span', { class: 'tag bad' }, message(err)));
        return false;
      }
      try {
        const names = (await call('TestProvider', row.id)) ?? [];
        const vision = new Set(row.vision ?? []);
        results.replaceChildren(
          h('span', { class: 'tag on' }, 'Connected · ' + names.length + ' models'),
          h('div', { class: 'chips' }, names.slice(0, 30).map((n) =>
            h('button', { type: 'button', class: 'chip', onclick: () => (model.value = n) }, vision.has(n) ? n + ' · pictures' : n))));
      } catch (err) {
        results.replaceChildren(h('span', { class: 'tag bad' }, message(err)));
      }
      return false;
    } },
    { label: 'Save', kind: 'primary', run: async () => {
      await saveAll(); // a failure is toasted by the dialog, which stays open
      toast(row.label + ' saved');
      done?.();
      return true;
    } },
  ], { wide: true });
}

// The seam through which the setup wizard shows the cards.
export const providerList = (el, opts) => simpleProviders(el, {}, opts);

// The Settings page frame: the thirteen tabs, which builder fills each, how a tab is opened and
// cleaned up (a generation counter keeps a late shortcuts tab from leaving its key capture
// behind), and the About tab with its figures, product card and links. Tabs built by other
// features plug their builders in with `registerSettingsTab`; until then such a tab says so.
// Calls: Dashboard, OpenDataFolder, OpenWebsite (and whatever the tab builders call).
// Events: announces the page-internal "ardun:go" ("security").

import { S, call, assistantName } from '../../core/state.js';
import { h, toast } from '../../kit/dom.js';
import { shell, tabs, stat } from '../../kit/pagekit.js';
import { TABS, firstTab, fmtUp, sumValues } from './settings_logic.js';
import { generalTab, widgetTab, soundsTab } from './settings_tabs.js';
import { appearanceTab } from './settings_appearance.js';
import { shortcutsTab } from './settings_shortcuts.js';
import { simpleProviders } from '../providers/providers.js';
import { message } from '../../kit/words.js';

export { fmtUp };

// id → builder(el, R, ctx), for tabs whose module belongs to another feature.
const extra = {};

// Plugs in the builder of a tab (voice, hands, account, remote, updates, backup).
export function registerSettingsTab(id, builder) {
  extra[id] = builder;
}

const goTo = (page) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: page }));

function aboutTab(el) {
  const figures = h('div', { class: 'about-figures' });
  const num = (n) => Number(n || 0).toLocaleString();
  const info = S.init ?? {};
  el.append(
    figures,
    h('section', { class: 'card about-card' },
      h('div', { class: 'about-orb' }),
      h('div', {},
        h('h3', {}, 'Ardun AI ' + (info.version ?? '')),
        h('p', { class: 'muted' }, 'Native desktop assistant · by TEAM ZOMRITH · ' + (info.platform ?? '') + ' · data in ' + (info.dataDir ?? '')))),
    h('div', { class: 'row about-links' },
      h('button', { type: 'button', class: 'btn', onclick: () => call('OpenDataFolder').catch((e) => toast(message(e), { error: true })) }, 'Open data folder'),
      h('button', { type: 'button', class: 'btn', onclick: () => goTo('security') }, 'Security report'),
      [['Help & guides', '/help.html'], ['Terms', '/terms.html'], ['Privacy', '/privacy.html']].map(([text, path]) =>
        h('button', { type: 'button', class: 'btn', onclick: () => call('OpenWebsite', path).catch((e) => toast(message(e), { error: true })) }, text))),
    h('p', { class: 'muted small about-note' }, 'Everything — chats, memories, documents and keys — is stored on this PC and encrypted where sensitive. Nothing leaves this PC unless you use an online AI model, web search, Google backup or your Ardun account.'));
  call('Dashboard').then((d) => {
    if (!d || !figures.isConnected) return;
    const bees = `${d.beesRunning ?? 0}/${d.bees ?? 0}`;
    figures.replaceChildren(
      stat(num(d.memory?.total), 'Memories'),
      info.dev ? stat(num(d.brisel?.knowledge), 'Brisel knowledge') : stat(num(d.creations), 'Creations'),
      stat(d.docs ?? 0, 'Documents'),
      stat(bees, 'Zizo-Riri running'),
      stat(d.rules ?? 0, 'Automations'),
      stat(d.tools ?? 0, 'Tools'),
      stat(fmtUp(d.uptime), 'Uptime'),
      stat(num(sumValues(d.usage)), 'Tokens used'));
  }, () => {});
}

function placeholder(el, label) {
  el.append(h('section', { class: 'card set-card' }, h('h3', { class: 'set-title' }, label),
    h('p', { class: 'muted' }, 'This tab isn\'t available in this version yet.')));
}

// The Settings page; returns the cleanup, which runs the current tab's.
export function settingsPage(main, ctx = {}) {
  const { page, body } = shell(main, 'Settings',
    'Everything about ' + assistantName() + ' in one place — look, voice, widget, models, backups and more.');
  page.classList.add('settings-page');
  const initial = firstTab(S.settingsTab);
  S.settingsTab = '';
  let generation = 0;
  let cleanup = null;
  let set = null;
  const R = { redraw: () => set?.redraw() };

  const runCleanup = () => {
    const fn = cleanup;
    cleanup = null;
    try {
      fn?.();
    } catch {
      // a tab's cleanup failing must not keep the next tab away
    }
  };

  function build(id, el) {
    const gen = ++generation;
    runCleanup();
    const keep = (result) => {
      if (typeof result === 'function') cleanup = result;
    };
    switch (id) {
      case 'general': return generalTab(el, ctx);
      case 'appearance': return keep(appearanceTab(el, ctx));
      case 'widget': return keep(widgetTab(el, R));
      case 'sounds': return soundsTab(el);
      case 'models': return void simpleProviders(el, ctx);
      case 'shortcuts':
        return shortcutsTab(el).then((fn) => {
          if (gen === generation) keep(fn);
          else fn?.();
        });
      case 'about': return aboutTab(el);
      default: {
        const builder = extra[id];
        if (!builder) return placeholder(el, TABS.find(([t]) => t === id)?.[1] ?? id);
        const result = builder(el, R, ctx);
        if (result && typeof result.then === 'function') return result;
        return keep(result);
      }
    }
  }

  set = tabs(page, body, TABS, initial, build);
  return () => {
    generation++;
    runCleanup();
  };
}

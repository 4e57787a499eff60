// The page registry: page id → the loader of its page function. A page is a function of (main
// element, context {go, refreshChrome}) that builds itself into the element and may return a
// cleanup function, which navigation calls before the next page is mounted. Each page's modules
// are loaded on its first visit, so the first screen parses only what it shows. Pages call the back end only through
// `call`, listen to back-end events through `on` and to page-internal events through `listen`,
// and remove their listeners in the cleanup. The chat page is not registered here: navigation
// mounts it itself. No bridge calls, no events.

// The ids navigation knows besides the chat page.
export const PAGE_IDS = Object.freeze([
  'voice', 'bees', 'automations', 'coding', 'hub', 'focus', 'memory', 'library', 'graph',
  'integrations', 'security', 'settings', 'create', 'advanced',
]);

// The Settings page with every tab other features plug into it: the Account, Remote access,
// Backups, Updates, Voice and Hands tabs.
async function settings() {
  const [page, account, remote, backup, updates, voice, hands] = await Promise.all([
    import('../pages/settings/settings.js'),
    import('../pages/account/account.js'),
    import('../pages/remote/remote.js'),
    import('../pages/backup/backup.js'),
    import('../pages/settings/settings_updates.js'),
    import('../pages/settings/settings_voice.js'),
    import('../pages/settings/settings_hands.js'),
  ]);
  page.registerSettingsTab('account', account.accountTab);
  page.registerSettingsTab('remote', remote.remoteTab);
  page.registerSettingsTab('backup', backup.backupTab);
  page.registerSettingsTab('updates', updates.updatesTab);
  page.registerSettingsTab('voice', voice.voiceTab);
  page.registerSettingsTab('hands', hands.handsTab);
  return page.settingsPage;
}

// Navigation treats an id with no loader as unknown and shows the chat.
export const PAGES = Object.freeze({
  memory: () => import('../pages/memory/memory.js').then((m) => m.memoryPage),
  library: () => import('../pages/library/library.js').then((m) => m.libraryPage),
  graph: () => import('../pages/graph/graph.js').then((m) => m.graphPage),
  coding: () => import('../pages/coding/coding.js').then((m) => m.codingPage),
  settings,
  automations: () => import('../pages/automations/automations.js').then((m) => m.automationsPage),
  bees: () => import('../pages/automations/automations_bees.js').then((m) => m.beesPage),
  focus: () => import('../pages/focus/focus.js').then((m) => m.focusPage),
  voice: () => import('../pages/voice/voice.js').then((m) => m.voicePage),
  integrations: () => import('../pages/integrations/integrations.js').then((m) => m.integrationsPage),
  hub: () => import('../pages/hub/hub.js').then((m) => m.hubPage),
  create: () => import('../pages/create/create.js').then((m) => m.createPage),
  security: () => import('../pages/security/security.js').then((m) => m.securityPage),
  advanced: () => import('../pages/advanced/advanced.js').then((m) => m.advancedPage),
});

/** @type {Map<string, Promise<Function>>} */
const loading = new Map();
/** @type {Map<string, Function>} */
const loaded = new Map();

// The page function of `id` once its modules have loaded, else undefined.
export const loadedPage = (id) => loaded.get(id);

// Loads the page function of `id` (once; a failed load is tried again at the next visit).
export function loadPage(id) {
  if (!loading.has(id)) {
    const p = PAGES[id]().then((page) => {
      loaded.set(id, page);
      return page;
    }, (err) => {
      loading.delete(id);
      throw err;
    });
    loading.set(id, p);
  }
  return loading.get(id);
}

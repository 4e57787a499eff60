// The page registry: page id → page function. A page is a function of (main element, context
// {go, refreshChrome}) that builds itself into the element and may return a cleanup function,
// which navigation calls before the next page is mounted. Pages call the back end only through
// `call`, listen to back-end events through `on` and to page-internal events through `listen`,
// and remove their listeners in the cleanup. The chat page is not registered here: navigation
// mounts it itself. No bridge calls, no events.

// The ids navigation knows besides the chat page.
export const PAGE_IDS = Object.freeze([
  'voice', 'bees', 'automations', 'coding', 'hub', 'focus', 'memory', 'library', 'graph',
  'integrations', 'security', 'settings', 'create', 'advanced',
]);

import { memoryPage } from './page_memory.js';
import { libraryPage } from './page_library.js';
import { graphPage } from './page_graph.js';
import { codingPage } from './page_coding.js';
import { settingsPage } from './page_settings.js';
import { automationsPage } from './automations.js';
import { beesPage } from './bees.js';
import { focusPage } from './focus.js';
import { voicePage } from './voicepage.js';
import { registerSettingsTab } from './page_settings.js';
import { integrationsPage } from './integrations.js';
import { hubPage } from './hub_page.js';
import { accountTab } from './account.js';
import { remoteTab } from './remote_page.js';
import { createPage } from './create_page.js';
import { backupTab } from './backup_pages.js';
import { securityPage } from './security.js';
import { advancedPage } from './advanced.js';
import { updatesTab } from './settings_updates.js';

// Filled by importing each page module here as it is written; navigation treats an id with no
// page function as unknown and shows the chat.
export const PAGES = {};

Object.assign(PAGES, {
  memory: memoryPage, library: libraryPage, graph: graphPage, coding: codingPage, settings: settingsPage,
});
Object.assign(PAGES, { automations: automationsPage, bees: beesPage, focus: focusPage, voice: voicePage });

// The connectors and messaging pages, and the Account and Remote access tabs of the Settings page.
Object.assign(PAGES, { integrations: integrationsPage, hub: hubPage });
registerSettingsTab('account', accountTab);
registerSettingsTab('remote', remoteTab);
// The creation studio, and the Backups tab of the Settings page.
Object.assign(PAGES, { create: createPage });
registerSettingsTab('backup', backupTab);
// The Security and Advanced pages, and the Updates tab of the Settings page.
Object.assign(PAGES, { security: securityPage, advanced: advancedPage });
registerSettingsTab('updates', updatesTab);

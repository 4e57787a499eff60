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

import { memoryPage } from '../pages/memory/memory.js';
import { libraryPage } from '../pages/library/library.js';
import { graphPage } from '../pages/graph/graph.js';
import { codingPage } from '../pages/coding/coding.js';
import { settingsPage } from '../pages/settings/settings.js';
import { automationsPage } from '../pages/automations/automations.js';
import { beesPage } from '../pages/automations/automations_bees.js';
import { focusPage } from '../pages/focus/focus.js';
import { voicePage } from '../pages/voice/voice.js';
import { registerSettingsTab } from '../pages/settings/settings.js';
import { integrationsPage } from '../pages/integrations/integrations.js';
import { hubPage } from '../pages/hub/hub.js';
import { accountTab } from '../pages/account/account.js';
import { remoteTab } from '../pages/remote/remote.js';
import { createPage } from '../pages/create/create.js';
import { backupTab } from '../pages/backup/backup.js';
import { securityPage } from '../pages/security/security.js';
import { advancedPage } from '../pages/advanced/advanced.js';
import { updatesTab } from '../pages/settings/settings_updates.js';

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

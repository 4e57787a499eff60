// The Integrations page: connectors (type cards, the list with status, tools, enable switch and
// removal, the editor), Google sign-in with backups in the Drive app-data folder, and the tool
// system's All tools tab. A stored secret never comes back to the page: the editor only says
// that one is set, and an empty secret field keeps it.
// Calls: ConnectorsList, ConnectorSave, ConnectorToggle, ConnectorDelete, Init, GoogleSetClient,
// GoogleSignIn, GoogleSignOut, CloudList, CloudBackup, CloudRestore, CloudDelete (and those of
// the All tools view).
// Events: the page-internal "ardun:connectors" redraws the Connectors tab while it shows.

import { S, call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, promptBox, field, select, switchEl, bytes, when, safeSrc } from '../../kit/dom.js';
import { shell, tabs, listen } from '../../kit/pagekit.js';
import {
  CONN_FIELDS, CONN_DESC, RISKS, statusClass, toolChips, takesSecret, editorTitle, secretPlaceholder,
  editCopy, fieldValue, saveRecord, savedText,
} from './integrations_logic.js';
import { toolsView } from './integrations_tools.js';
import { message } from '../../kit/words.js';

const TABS = [['connectors', 'Connectors'], ['google', 'Google & cloud'], ['tools', 'All tools']];

// The editor of one connector; resolves once the dialog is closed. `done` runs after a save.
function edit(stored, done) {
  const c = editCopy(stored);
  const name = h('input', { type: 'text', maxlength: 60, value: c.name ?? '', 'aria-label': 'Name' });
  const description = h('input', { type: 'text', maxlength: 300, value: c.description ?? '', 'aria-label': 'Description' });
  const controls = {};
  const fields = (CONN_FIELDS[c.type] ?? []).map((f) => {
    const [key, label, control, placeholder] = f;
    const value = fieldValue(c.config, f);
    let el;
    if (Array.isArray(control)) el = select(control, value, null, { 'aria-label': label });
    else if (control === 'area') el = h('textarea', { rows: 6, value, 'aria-label': label });
    else el = h('input', { type: 'text', class: 'mono', value, placeholder, spellcheck: 'false', 'aria-label': label });
    controls[key] = el;
    return field(label, el);
  });
  let risk = typeof c.config.risk === 'string' ? c.config.risk : '';
  if (!RISKS.some(([v]) => v === risk)) risk = '';
  const riskSel = select(RISKS, risk, (v) => (risk = v), { 'aria-label': 'Risk level' });
  const secret = takesSecret(c.type)
    ? h('input', { type: 'password', autocomplete: 'new-password', placeholder: secretPlaceholder(c), 'aria-label': 'Secret' })
    : null;
  const body = h('div', { class: 'form conn-editor' },
    field('Name', name), field('Description', description), fields, field('Risk level', riskSel),
    secret ? field('Secret', secret) : null);
  return modal(editorTitle(c), body, [
    { label: 'Cancel', value: false },
    { label: 'Save', kind: 'primary', run: async () => {
      const values = Object.fromEntries(Object.entries(controls).map(([k, el]) => [k, el.value]));
      const record = saveRecord(c, { name: name.value, description: description.value, values, risk });
      const saved = await call('ConnectorSave', record, secret ? secret.value : '');
      const t = savedText(saved);
      toast(t.text, { error: t.error });
      done?.();
      return true;
    } },
  ], { wide: true });
}

function connectorRow(c, redraw) {
  const { shown, more } = toolChips(c.tools);
  return h('div', { class: 'card item conn-item', dataset: { id: c.id } },
    h('span', { class: 'rule-icon' }, icon('plug', 18)),
    h('div', { class: 'item-main' },
      h('div', { class: 'row' },
        h('b', { class: 'conn-name' }, c.name ?? ''),
        h('span', { class: 'chip static' }, c.type ?? ''),
        h('span', { class: statusClass(c.status) + ' conn-status' }, c.status || 'off')),
      c.description ? h('div', { class: 'muted small' }, c.description) : null,
      c.error ? h('div', { class: 'bad conn-error' }, c.error) : null,
      shown.length || more
        ? h('div', { class: 'chips conn-tools' }, shown.map((t) => h('span', { class: 'chip static mono' }, t)),
          more ? h('span', { class: 'chip static conn-more' }, '+' + more) : null)
        : null,
      h('div', { class: 'row' },
        h('button', { type: 'button', class: 'btn small', onclick: () => edit(c, redraw) }, icon('edit', 14), 'Edit'),
        h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
          if (!(await confirmBox('Remove connector?', c.name ?? '', 'Remove', true))) return;
          await guard(() => call('ConnectorDelete', c.id));
          redraw();
        } }, icon('trash', 14), 'Remove'),
        h('span', { class: 'grow' }),
        h('span', { class: 'muted small' }, 'Enabled'),
        switchEl(c.enabled, async (on) => {
          await call('ConnectorToggle', c.id, on);
          redraw();
        }, 'Enabled'))));
}

async function connectorsTab(view, redraw) {
  const list = await call('ConnectorsList').catch(() => []);
  const all = Array.isArray(list) ? list : [];
  view.append(
    h('div', { class: 'conn-types' }, CONN_DESC.map(([type, line]) =>
      h('button', { type: 'button', class: 'card conn-type', dataset: { type }, onclick: () => edit({ type, config: {} }, redraw) },
        h('div', { class: 'row' }, icon('plug', 16), h('b', {}, type.toUpperCase())),
        h('div', { class: 'muted small' }, line)))),
    all.length
      ? h('div', { class: 'item-list conn-list' }, all.map((c) => connectorRow(c, redraw)))
      : h('div', { class: 'empty muted' }, 'No connectors yet. Pick a type above.'));
}

function googleCard(init, redraw) {
  const user = init.user;
  const picture = safeSrc(String(user?.picture ?? ''));
  const clientId = h('input', {
    type: 'text', class: 'mono', spellcheck: 'false', 'aria-label': 'OAuth client ID',
    placeholder: init.googleReady ? '•••••• (saved) — paste to replace' : '123456789012-abc123def456.apps.googleusercontent.com',
  });
  const clientSecret = h('input', { type: 'password', autocomplete: 'new-password', 'aria-label': 'Client secret', placeholder: 'Client secret (optional for desktop apps)' });
  const signIn = async () => {
    // Without a client nothing can open: say what to do here, where the client is entered.
    if (!init.googleReady) {
      const typed = clientId.value.trim();
      if (!typed) {
        toast('Google sign-in needs your OAuth client ID. Paste it into “OAuth client ID” above, then press Sign in again.', { error: true, title: 'Google sign-in' });
        clientId.focus();
        return;
      }
      const saved = await guard(() => call('GoogleSetClient', typed, clientSecret.value.trim()).then(() => true), 'Client saved');
      if (!saved) return;
      init.googleReady = true;
    }
    toast('Your browser will open for Google sign-in…');
    const u = await guard(() => call('GoogleSignIn'));
    if (!u) return;
    toast('Signed in as ' + (u.email ?? ''));
    S.init = { ...(S.init ?? {}), user: u };
    redraw();
  };
  return h('section', { class: 'card google-card' },
    h('div', { class: 'card-head' }, h('h3', {}, 'Google sign-in'), h('span', { class: user ? 'tag on' : 'tag off' }, user ? 'signed in' : 'signed out')),
    user ? h('div', { class: 'row google-user' },
      picture ? h('img', { class: 'avatar', src: picture, alt: '', referrerpolicy: 'no-referrer' }) : h('span', { class: 'avatar blank' }, icon('user', 16)),
      h('div', {}, h('b', {}, user.name ?? ''), h('div', { class: 'muted small' }, user.email ?? ''))) : null,
    h('p', { class: 'muted small' }, 'Uses your own Google Cloud “Desktop app” OAuth client (PKCE, loopback redirect). Only the private app-data folder in Drive is used.'),
    field('OAuth client ID', clientId),
    clientSecret,
    h('div', { class: 'row' },
      h('button', { type: 'button', class: 'btn', onclick: async () => {
        const ok = await guard(() => call('GoogleSetClient', clientId.value.trim(), clientSecret.value.trim()).then(() => true), 'Client saved');
        if (ok) redraw();
      } }, 'Save client'),
      user
        ? h('button', { type: 'button', class: 'btn danger', onclick: async () => {
          const ok = await guard(() => call('GoogleSignOut').then(() => true), 'Signed out');
          if (ok) S.init = { ...(S.init ?? {}), user: null };
          redraw();
        } }, 'Sign out')
        : h('button', { type: 'button', class: 'btn primary', onclick: signIn }, 'Sign in with Google')));
}

function backupsCard(init) {
  const card = h('section', { class: 'card backups-card' }, h('h3', {}, 'Cloud backups (Google Drive)'));
  if (!init.user) {
    card.append(h('p', { class: 'muted' }, 'Sign in with Google to back up to the cloud.'));
    return card;
  }
  const files = h('div', { class: 'item-list cloud-files' });
  const password = h('input', { type: 'password', autocomplete: 'new-password', 'aria-label': 'Backup password (recommended)' });
  async function loadFiles() {
    let list;
    try {
      list = await call('CloudList');
    } catch (err) {
      mount(files, h('div', { class: 'bad' }, message(err)));
      return;
    }
    if (!list.length) return mount(files, h('div', { class: 'empty muted' }, 'No cloud backups yet'));
    mount(files, list.map((f) => h('div', { class: 'row cloud-file' },
      icon('cloud', 16),
      h('div', { class: 'grow' }, h('div', {}, f.name ?? ''), h('div', { class: 'muted small' }, bytes(f.size) + ' · ' + when(Date.parse(f.modifiedTime) || 0))),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        const pw = await promptBox('Restore from cloud', 'Backup password (leave empty if none)', '', { password: true });
        if (pw === null || pw === undefined) return;
        const res = await guard(() => call('CloudRestore', f.id, pw).then(() => true));
        if (res) toast('Restore staged — restart Ardun to apply.', { title: 'Restore ready', ms: 10000 });
      } }, 'Restore'),
      h('button', { type: 'button', class: 'icon-btn danger', 'aria-label': 'Delete', title: 'Delete', onclick: async () => {
        if (!(await confirmBox('Delete cloud backup?', f.name ?? '', 'Delete', true))) return;
        await guard(() => call('CloudDelete', f.id));
        loadFiles();
      } }, icon('trash', 16)))));
  }
  card.append(
    field('Backup password (recommended)', password),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn primary', onclick: async () => {
      const file = await guard(() => call('CloudBackup', password.value));
      if (!file) return;
      toast('Uploaded ' + (file.name ?? ''));
      password.value = '';
      loadFiles();
    } }, icon('upload', 14), 'Back up now')),
    files);
  loadFiles();
  return card;
}

async function googleTab(view, redraw) {
  let init = S.init ?? {};
  try {
    init = (await call('Init')) ?? init;
    // Keep the frame's record in step with what the tab shows.
    if (S.init) S.init = { ...S.init, user: init.user, googleReady: init.googleReady };
  } catch {
    // the frame's start-up record stands in
  }
  view.append(h('div', { class: 'two-cols' }, googleCard(init, redraw), backupsCard(init)));
}

export function integrationsPage(main) {
  const { page, body } = shell(main, 'Integrations', 'Connect tools, apps and accounts. Every connector runs under the same approval rules.');
  page.classList.add('integrations-page');
  let set = null;
  const redraw = () => set?.redraw();
  set = tabs(page, body, TABS, 'connectors', (id, view) => {
    if (id === 'connectors') return connectorsTab(view, redraw);
    if (id === 'google') return googleTab(view, redraw);
    return toolsView(view);
  });
  return listen('ardun:connectors', () => {
    if (set.current === 'connectors') set.redraw();
  });
}

// The Settings page's Account tab and the privacy-choices dialog. The tab shows one of three
// views from the account status: the account service key when none is available, the sign-in
// and sign-up form when nobody is signed in, and the account (profile, privacy switches, device
// list, deletion) when someone is. The privacy switches change what this PC's device row carries
// at once: saving one of them is followed by a sync. The key field never shows a stored key.
// Calls: CloudStatus, CloudSetKey, CloudSignUp, CloudSignIn, CloudSignInWith, CloudSignInBrowser,
// CloudResetPassword, CloudSignOut, CloudProfile, CloudSaveProfile, CloudDevices,
// CloudRemoveDevice, CloudDeleteAccount, CloudSync, OpenWebsite, and the settings patch.
// Events: none.

import { S, call, guard, patchSettings } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, promptBox, field, seg, switchEl, ago, when, safeSrc } from '../../kit/dom.js';
import { row, card } from '../settings/settings_kit.js';
import {
  accountView, formError, avatarLetter, accountMeta, isPhone, deviceMeta, PRIVACY_ROWS, SYNCED_SHARES,
  CONSENT_ROWS, consentChoices, consentPatch, profileRecord,
} from './account_logic.js';
import { message, missingField } from '../../kit/words.js';

const website = (path) => () => call('OpenWebsite', path).catch((e) => toast(message(e), { error: true }));

// The privacy-choices dialog; without `force` it is skipped once answered.
export async function askConsent(force = false) {
  if (S.settings?.consentAsked && !force) return;
  const choices = consentChoices(S.settings);
  const body = h('div', { class: 'consent' },
    h('p', { class: 'muted' }, 'Your chats, memories, files and keys always stay on this PC. You choose what else is shared with your Ardun account. You can change this any time in Settings → Account.'),
    CONSENT_ROWS.map(([key, label, text]) => row(label, text, switchEl(choices[key], (on) => {
      choices[key] = on;
    }, label))));
  const answer = await modal('Your privacy choices', body, [
    { label: 'Share nothing', value: 'none' },
    { label: 'Save choices', kind: 'primary', value: 'save' },
  ], { wide: true });
  try {
    if (answer === 'none' || answer === 'save') {
      await patchSettings(consentPatch(answer, choices), false);
      if (answer === 'save') call('CloudSync').catch(() => {});
    } else if (!S.settings?.consentAsked) {
      await patchSettings({ consentAsked: true });
    }
  } catch {
    // the patch has shown its failure
  }
}

function keyView(el, R) {
  const key = h('input', {
    type: 'password', class: 'mono', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Account service key',
    placeholder: 'sb_publishable_…  or  eyJhbGciOi…',
  });
  el.append(card(['Ardun account ', h('span', { class: 'tag off' }, 'Not set up')],
    h('p', { class: 'muted' }, 'Ardun accounts let you sign in on the website, see your PCs, and control them from your phone. This copy of Ardun does not have the account service key yet.'),
    field('Account service key', key, 'Supabase publishable (anon) key — found in your Supabase project under Settings → API keys. It is safe to share with apps; it is not a secret.'),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn primary', onclick: async () => {
      const missing = missingField([['the account service key', key.value]]);
      if (missing) {
        toast(missing, { error: true });
        key.focus();
        return;
      }
      const ok = await guard(() => call('CloudSetKey', key.value.trim()).then(() => true));
      if (!ok) return;
      // "Connected" only when the status says the service is set up now.
      const status = await call('CloudStatus').catch(() => null);
      if (status?.configured) toast('Account service connected');
      else toast('The key was saved, but the account service is still not set up.' + (status?.error ? ' ' + message(status.error) : ''), { error: true });
      R.redraw();
    } }, 'Save key'))));
}

function signInView(el, R) {
  let mode = 'in';
  const form = h('div', { class: 'signin-form' });
  const spinner = (text) => [h('span', { class: 'spin' }), text];
  const fail = (line, err) => mount(line, h('span', { class: 'tag bad' }, message(err)));

  async function signedIn(password) {
    if (password) password.value = '';
    toast('Signed in');
    await askConsent();
    R.redraw();
  }

  function build() {
    const name = mode === 'up' ? h('input', { type: 'text', maxlength: 80, placeholder: 'Your name', autocomplete: 'name', 'aria-label': 'Name' }) : null;
    const email = h('input', { type: 'email', autocomplete: 'email', placeholder: 'you@example.com', 'aria-label': 'Email' });
    const password = h('input', {
      type: 'password', 'aria-label': 'Password',
      placeholder: mode === 'up' ? 'At least 8 characters' : 'Password',
      autocomplete: mode === 'up' ? 'new-password' : 'current-password',
      onkeydown: (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          submit();
        }
      },
    });
    const line = h('div', { class: 'row signin-msg', role: 'status' });
    let current = mode;
    async function submit() {
      const refusal = formError(current, email.value, password.value);
      if (refusal) return mount(line, h('span', { class: 'tag bad' }, refusal));
      mount(line, spinner(''));
      try {
        if (current === 'up') {
          const r = await call('CloudSignUp', email.value.trim(), password.value, name?.value.trim() ?? '');
          if (r?.needsConfirm) {
            mount(line, h('span', { class: 'tag warn' }, 'Check your email'), ' Click the link we sent, then sign in here.');
            current = 'in';
            return;
          }
        } else {
          await call('CloudSignIn', email.value.trim(), password.value);
        }
      } catch (err) {
        return fail(line, err);
      }
      await signedIn(password);
    }
    const browser = (text, method, ...args) => async () => {
      mount(line, spinner(text));
      try {
        await call(method, ...args);
      } catch (err) {
        return fail(line, err);
      }
      await signedIn(password);
    };
    mount(form,
      seg([['in', 'Sign in'], ['up', 'Create account']], mode, (m) => {
        if (m === mode) return;
        mode = m;
        build();
      }),
      name ? field('Name', name) : null,
      field('Email', email),
      field('Password', password),
      h('div', { class: 'row' },
        h('button', { type: 'button', class: 'btn primary', onclick: submit }, mode === 'up' ? 'Create account' : 'Sign in'),
        mode === 'in' ? h('button', { type: 'button', class: 'btn ghost', onclick: async () => {
          let address = email.value.trim();
          if (!address) address = String((await promptBox('Reset password', 'Your email')) ?? '').trim();
          if (!address) return;
          await guard(() => call('CloudResetPassword', address), 'If that email has an account, a reset link is on its way.');
        } }, 'Forgot password?') : null),
      line,
      h('p', { class: 'muted small' }, 'Or continue with'),
      h('div', { class: 'row' },
        [['google', 'Google'], ['github', 'GitHub'], ['azure', 'Microsoft']].map(([p, label]) =>
          h('button', { type: 'button', class: 'btn', onclick: browser(' Finish signing in in your browser…', 'CloudSignInWith', p) }, label)),
        h('button', { type: 'button', class: 'btn', onclick: browser(' Sign in on the website, then come back…', 'CloudSignInBrowser') }, icon('globe', 14), 'Sign in on the website')));
  }
  build();
  el.append(card(['Ardun account ', h('span', { class: 'muted small' }, 'Optional')],
    h('p', { class: 'muted' }, 'Sign in to see your PCs on the website, control them from your phone, and join the community. Everything else works without an account.'),
    form));
}

function header(status, R) {
  const u = status.user;
  const src = safeSrc(String(u.avatar ?? ''));
  return h('section', { class: 'card account-head' },
    src ? h('img', { class: 'account-avatar', src, alt: '', referrerpolicy: 'no-referrer' }) : h('span', { class: 'account-avatar letter' }, avatarLetter(u)),
    h('div', { class: 'grow' },
      h('h3', {}, u.name || u.email),
      h('div', { class: 'muted small account-meta' }, accountMeta(u, status.lastSync, ago)),
      status.error ? h('div', { class: 'bad' }, status.error) : null),
    h('button', { type: 'button', class: 'btn', onclick: website('/account.html') }, icon('globe', 14), 'Website'),
    h('button', { type: 'button', class: 'btn', onclick: async () => {
      await guard(() => call('CloudSignOut'), 'Signed out');
      R.redraw();
    } }, 'Sign out'));
}

function profileCard(status, profile) {
  const p = profile ?? {};
  const input = (label, value, attrs = {}) => h('input', { type: 'text', value: value ?? '', 'aria-label': label, ...attrs });
  const displayName = input('Display name', p.display_name || status.user.name, { maxlength: 80 });
  const phone = input('Phone (optional)', p.phone, { type: 'tel', placeholder: '+353 …', maxlength: 32 });
  const city = input('City (optional)', p.city, { maxlength: 80 });
  const country = input('Country code', p.country, { maxlength: 2, placeholder: 'IE' });
  let marketing = Boolean(p.marketing_opt_in);
  return card('Profile',
    field('Display name', displayName),
    field('Phone (optional)', phone, 'Used only for account recovery and alerts you turn on'),
    h('div', { class: 'two-cols' }, field('City (optional)', city), field('Country code', country)),
    row('Product news by email', 'A few emails a year about new versions', switchEl(marketing, (on) => {
      marketing = on;
    }, 'Product news by email')),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn primary', onclick: () => guard(() => call('CloudSaveProfile', profileRecord({
      displayName: displayName.value, phone: phone.value, city: city.value, country: country.value, marketing,
    }, p)), 'Profile saved') }, 'Save profile')));
}

function privacyCard() {
  return card(['Privacy ', h('button', { type: 'button', class: 'btn small ghost', onclick: website('/privacy.html') }, 'Privacy policy')],
    PRIVACY_ROWS.map(([key, label, text]) => row(label, text, switchEl(Boolean(S.settings?.[key]), async (on) => {
      await patchSettings({ [key]: on }, false);
      if (SYNCED_SHARES.includes(key)) await call('CloudSync').catch(() => {});
    }, label))),
    h('p', { class: 'muted small' }, 'Your password is handled by the secure sign-in service and is never stored by Ardun. Chats, memories, files and API keys never leave this PC.'));
}

function devicesCard(status, devices, R) {
  return card(['Your devices ', h('span', { class: 'tag' }, String(devices.length))],
    devices.length
      ? h('div', { class: 'item-list device-list' }, devices.map((d) => {
        const mine = d.id === status.deviceId;
        return h('div', { class: 'row device-row', dataset: { id: d.id } },
          icon(isPhone(d) ? 'phone' : 'screen', 18),
          h('div', { class: 'grow' },
            h('div', { class: 'row' }, h('b', {}, d.name ?? ''), mine ? h('span', { class: 'chip static' }, 'This PC') : null,
              h('span', { class: d.online ? 'tag on' : 'tag off' }, d.online ? 'online' : 'offline')),
            h('div', { class: 'muted small' }, deviceMeta(d, when))),
          mine ? null : h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
            if (!(await confirmBox('Remove ' + (d.name ?? '') + '?', 'It will need to sign in again.', 'Remove', true))) return;
            const ok = await guard(() => call('CloudRemoveDevice', d.id).then(() => true), 'Removed');
            if (ok) R.redraw();
          } }, 'Remove'));
      }))
      : h('div', { class: 'empty muted' }, 'No devices yet'));
}

function deleteCard(R) {
  return card('Delete account',
    h('p', { class: 'muted' }, 'Deletes your Ardun account, profile, devices and community posts from the cloud. Data on this PC is not touched.'),
    h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn danger', onclick: async () => {
      const word = await promptBox('Delete your Ardun account', 'Type DELETE to confirm');
      if (word === null || word === undefined) return;
      if (word !== 'DELETE') return toast('Type DELETE in capitals', { error: true });
      const ok = await guard(() => call('CloudDeleteAccount', 'DELETE').then(() => true), 'Account deleted');
      if (ok) R.redraw();
    } }, 'Delete account')));
}

async function drawAccount(el, status, R) {
  const [profile, devices] = await Promise.all([
    call('CloudProfile').catch(() => null),
    call('CloudDevices').catch(() => []),
  ]);
  el.append(
    header(status, R),
    h('div', { class: 'two-cols account-cards' }, profileCard(status, profile), privacyCard()),
    devicesCard(status, Array.isArray(devices) ? devices : [], R),
    deleteCard(R));
}

// The Account tab.
export async function accountTab(el, R) {
  let status;
  try {
    status = (await call('CloudStatus')) ?? {};
  } catch (err) {
    status = { configured: false, error: message(err) };
  }
  el.classList.add('account-tab');
  switch (accountView(status)) {
    case 'key': return keyView(el, R);
    case 'signin': return signInView(el, R);
    default: return drawAccount(el, status, R);
  }
}

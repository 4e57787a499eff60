// The Settings page's Remote access tab: the running screen-sharing session (with its Stop
// button), how to reach this PC from a phone, the switches for remote access, view-only mode and
// unattended access (which asks first), this PC's name, and what keeps a session safe. It shows
// the state of the moment it was drawn.
// Calls: CloudStatus, CloudSync, RemoteStop, OpenExternal, and the settings patch.
// Events: announces the page-internal "ardun:go" ("settings", to the Account tab).

import { S, call, patchSettings } from '../../core/state.js';
import { h, icon, toast, confirmBox, field, switchEl } from '../../kit/dom.js';
import { row, card } from '../settings/settings_kit.js';
import { appLink, sessionLine, pcName, safetyText } from './remote_logic.js';
import { message } from '../../kit/words.js';

const sync = () => call('CloudSync').catch(() => {});

function step(n, title, ...text) {
  return h('li', { class: 'remote-step' }, h('span', { class: 'step-num' }, String(n)),
    h('div', {}, h('b', {}, title), h('div', { class: 'muted small' }, text)));
}

// The Remote access tab.
export async function remoteTab(el, R) {
  let status = {};
  try {
    status = (await call('CloudStatus')) ?? {};
  } catch {
    // an empty status: not signed in, no session
  }
  const s = S.settings ?? {};
  const link = appLink(status.site);
  el.classList.add('remote-tab');

  if (status.remoteActive) {
    el.append(h('section', { class: 'card remote-live' },
      h('b', {}, 'Your screen is being shared'),
      h('div', { class: 'muted small' }, sessionLine(status)),
      h('div', { class: 'row' }, h('button', { type: 'button', class: 'btn danger', onclick: async () => {
        await call('RemoteStop').catch(() => {});
        R.redraw();
      } }, icon('stop', 14), 'Stop sharing'))));
  }

  el.append(card('Control this PC from your phone or another computer',
    h('ol', { class: 'remote-steps' },
      step(1, 'Sign in', 'Sign in to your Ardun account in Settings → Account (on this PC).'),
      step(2, 'Turn on remote access', 'Use the switch below. Ardun registers this PC with your account.'),
      step(3, 'Open the Ardun app on your phone', 'Go to ',
        h('a', { href: link, class: 'remote-link', onclick: (e) => {
          e.preventDefault();
          call('OpenExternal', link).catch((err) => toast(message(err), { error: true }));
        } }, link),
        ' and tap “Add to Home Screen”. Works on Android and iPhone.'),
      step(4, 'Approve the connection', 'Ardun asks you on this PC before anyone can see the screen — unless you allow your own devices below.')),
    status.user ? null : h('div', { class: 'row' }, h('span', { class: 'muted' }, 'You are not signed in yet.'),
      h('button', { type: 'button', class: 'btn small primary', onclick: () => {
        S.settingsTab = 'account';
        document.dispatchEvent(new CustomEvent('ardun:go', { detail: 'settings' }));
      } }, 'Sign in'))));

  const name = h('input', {
    type: 'text', maxlength: 60, placeholder: 'My laptop', value: pcName(s, status), 'aria-label': 'Name of this PC',
    onchange: async () => {
      try {
        await patchSettings({ deviceName: name.value.trim() }, false);
      } catch {
        return; // the patch has shown the refusal
      }
      sync();
    },
  });
  el.append(card('',
    row('Allow remote access', 'Lets your signed-in devices send commands and request screen sharing',
      switchEl(s.remoteEnabled, async (on) => {
        await patchSettings({ remoteEnabled: on }, false);
        sync();
        R.redraw();
      }, 'Allow remote access')),
    row('View only', 'Others can see the screen but cannot move the mouse or type',
      switchEl(s.remoteViewOnly, (on) => patchSettings({ remoteViewOnly: on }, false), 'View only')),
    row('Don’t ask for my own devices', 'Skip the approval prompt for devices signed in to your account. Not recommended on shared PCs.',
      switchEl(s.remoteUnattended, async (on) => {
        if (on && !(await confirmBox('Allow without asking?',
          'Anyone signed in to your Ardun account could see and control this PC without a prompt. Make sure your account has a strong password.',
          'Allow', true))) {
          R.redraw();
          return;
        }
        await patchSettings({ remoteUnattended: on }, false);
      }, 'Don’t ask for my own devices')),
    field('Name of this PC', name, 'Shown in the phone app and on the website')));

  el.append(card('How it stays safe', h('p', { class: 'muted remote-safety' }, safetyText(s))));
}

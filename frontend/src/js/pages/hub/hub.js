// The messaging hub page: the Inbox (send to an approved contact, the messages newest first),
// the contacts (add, approve, block or remove) and the channels (the pairing code, the Telegram
// bot token and the WhatsApp Cloud API). Stored tokens are never shown: their boxes start empty
// and only say that one is saved.
// Calls: HubHistory, HubContacts, HubAddContact, HubRemoveContact, HubSend, HubStatus,
// HubPairCode, HubConfigure.
// Events: the page-internal "ardun:hub" refreshes the Inbox's messages while it shows.

import { S, call, guard, assistantName } from '../../core/state.js';
import { h, icon, mount, toast, field, select, switchEl, when } from '../../kit/dom.js';
import { shell, tabs, listen } from '../../kit/pagekit.js';
import {
  CHANNEL_CHOICES, contactChoices, sendTarget, messageLine, channelBadge, channelRow, pairText, approveArgs,
  relayAddress, channelSaved,
} from './hub_logic.js';
import { missingField } from '../../kit/words.js';

const TABS = [['inbox', 'Inbox'], ['contacts', 'Contacts'], ['channels', 'Channels']];

// The Inbox; returns the function that fetches the messages and contacts and shows them. It
// leaves the message box and the chosen contact alone, so a message arriving while one is typed
// takes nothing away.
function inboxTab(view) {
  const to = select([], '', null, { 'aria-label': 'Contact' });
  const text = h('input', {
    type: 'text', maxlength: 4000, placeholder: 'Message…', 'aria-label': 'Message', class: 'grow',
    onkeydown: (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        send();
      }
    },
  });
  const msgs = h('div', { class: 'hub-list' });
  let shown = 0; // the newest refresh drawn; an older one answering late is dropped
  let asked = 0;
  async function refresh() {
    const mine = ++asked;
    const [history, contacts] = await Promise.all([
      call('HubHistory').catch(() => []),
      call('HubContacts').catch(() => []),
    ]);
    if (mine < shown) return;
    shown = mine;
    const choices = contactChoices(contacts);
    const chosen = to.value;
    mount(to, choices.map(([id, label]) => h('option', { value: id }, label)));
    to.value = choices.some(([id]) => id === chosen) ? chosen : choices[0]?.[0] ?? '';
    const list = Array.isArray(history) ? history : [];
    mount(msgs, list.length
      ? h('div', { class: 'hub-msgs' }, list.map((m) => h('div', { class: m.dir === 'in' ? 'card hub-msg in' : 'card hub-msg out' },
        h('div', { class: 'muted small' }, messageLine(m, when)),
        h('div', { class: 'item-text' }, m.text ?? ''))))
      : h('div', { class: 'empty muted' }, 'No messages yet'));
  }
  async function send() {
    const target = sendTarget(to.value);
    if (!target) return toast('Add a contact first', { error: true });
    const missing = missingField([['a message', text.value]]);
    if (missing) return toast(missing, { error: true });
    const ok = await guard(() => call('HubSend', target.channel, target.to, text.value).then(() => true), 'Sent');
    if (!ok) return;
    text.value = '';
    refresh();
  }
  view.append(
    h('div', { class: 'card row hub-send' }, to, text,
      h('button', { type: 'button', class: 'btn primary', onclick: send }, icon('send', 14), 'Send')),
    msgs);
  return refresh;
}

async function contactsTab(view, redraw) {
  const contacts = await call('HubContacts').catch(() => []);
  let channel = 'telegram';
  let autoReply = false;
  const name = h('input', { type: 'text', maxlength: 80, placeholder: 'Name', 'aria-label': 'Name' });
  const address = h('input', { type: 'text', class: 'mono', placeholder: 'Telegram chat ID or WhatsApp +353…', 'aria-label': 'Address' });
  const add = async () => {
    const missing = missingField([['a name', name.value], ['the address', address.value]]);
    if (missing) {
      toast(missing, { error: true });
      (name.value.trim() ? address : name).focus();
      return;
    }
    const ok = await guard(() => call('HubAddContact', channel, name.value, address.value, autoReply).then(() => true), 'Contact added');
    if (ok) redraw();
  };
  const list = Array.isArray(contacts) ? contacts : [];
  view.append(
    h('section', { class: 'card hub-add' }, h('h3', {}, 'Add contact'),
      h('div', { class: 'row' },
        select(CHANNEL_CHOICES, channel, (v) => (channel = v), { 'aria-label': 'Channel' }), name, address),
      h('div', { class: 'row' },
        switchEl(false, (on) => {
          autoReply = on;
        }, 'Auto-reply'),
        h('span', { class: 'small' }, 'Let ' + assistantName() + ' auto-reply (safe mode, no private data)'),
        h('span', { class: 'grow' }),
        h('button', { type: 'button', class: 'btn primary', onclick: add }, icon('plus', 14), 'Add'))),
    list.length
      ? h('div', { class: 'item-list hub-contacts' }, list.map((c) => h('div', { class: 'card item hub-contact', dataset: { id: c.id } },
        h('div', { class: 'item-main' },
          h('div', { class: 'row' },
            h('b', {}, c.name || c.address),
            h('span', { class: 'chip static' }, c.channel),
            c.pending ? h('span', { class: 'tag warn' }, 'wants to chat') : null,
            c.autoReply ? h('span', { class: 'tag on' }, 'auto-reply') : null,
            h('span', { class: 'mono muted' }, c.address),
            h('span', { class: 'grow' }),
            c.pending ? h('button', { type: 'button', class: 'btn small primary', onclick: async () => {
              await guard(() => call('HubAddContact', ...approveArgs(c)), 'Approved');
              redraw();
            } }, 'Approve') : null,
            h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
              await guard(() => call('HubRemoveContact', c.id));
              redraw();
            } }, icon('trash', 14), c.pending ? 'Block' : 'Remove'))))))
      : h('div', { class: 'empty muted' }, 'No contacts yet'));
}

function badge(row) {
  const b = channelBadge(row);
  return h('span', { class: b.cls + ' channel-badge' }, b.text);
}

// The Channels tab; returns the function that makes a new pairing code and shows it with the
// channels' status. The boxes are built once, so what is typed into them stays through a new
// code; a saved channel's boxes are emptied, as a stored token is never shown.
function channelsTab(view) {
  const chip = h('span', { class: 'chip static pair-code' });
  const secretBox = (label) => h('input', { type: 'password', class: 'mono', autocomplete: 'off', 'aria-label': label });
  const token = secretBox('Bot token');
  const access = secretBox('Access token');
  const phone = h('input', { type: 'text', class: 'mono', placeholder: 'Phone number ID', 'aria-label': 'Phone number ID' });
  const verify = h('input', { type: 'password', class: 'mono', autocomplete: 'off', placeholder: 'Webhook verify token (16+ chars)', 'aria-label': 'Verify token' });
  const tgHead = h('div', { class: 'card-head' });
  const tgStatus = h('div', { class: 'channel-status' });
  const waHead = h('div', { class: 'card-head' });
  const waStatus = h('div', { class: 'channel-status' });
  const relay = relayAddress(S.settings?.webhookPort);
  // Says what the status rows say after a save: "connected" only when the channel is.
  const saved = async (channel, label) => {
    const rows = await call('HubStatus').catch(() => []);
    const said = channelSaved(channelRow(rows, channel), label);
    toast(said.text, { error: said.error });
  };
  let shown = 0; // the newest refresh drawn; an older one answering late is dropped
  let asked = 0;
  async function refresh() {
    const mine = ++asked;
    // The new code comes first, so the status rows name the code that works, not the one it replaced.
    const code = await call('HubPairCode').catch(() => '');
    const rows = await call('HubStatus').catch(() => []);
    if (mine < shown) return;
    shown = mine;
    chip.textContent = pairText(code);
    const tg = channelRow(rows, 'telegram');
    const wa = channelRow(rows, 'whatsapp');
    token.placeholder = tg.configured ? '•••••••• (saved)' : '123456:ABC…';
    access.placeholder = wa.configured ? '•••••••• (saved)' : 'Permanent access token';
    mount(tgHead, h('h3', {}, 'Telegram'), badge(tg));
    mount(tgStatus, tg.error ? h('div', { class: 'bad' }, tg.error) : null, tg.extra ? h('div', { class: 'muted small' }, tg.extra) : null);
    mount(waHead, h('h3', {}, 'WhatsApp Cloud API'), badge(wa));
    mount(waStatus, wa.extra ? h('pre', { class: 'log-box' }, wa.extra) : null);
  }
  view.append(
    h('section', { class: 'card hub-pair' }, h('h3', {}, 'Chat with Ardun from your phone'),
      h('p', { class: 'muted' }, 'Press the code button, then open Telegram (your bot) or WhatsApp (your Business number) and send exactly those six digits. The sender is approved and can chat right away — no chat IDs to look up.'),
      h('div', { class: 'row' }, chip,
        h('button', { type: 'button', class: 'btn', onclick: () => refresh() }, icon('refresh', 14), 'New pairing code'))),
    h('div', { class: 'two-cols hub-channels' },
      h('section', { class: 'card channel-telegram' },
        tgHead,
        h('p', { class: 'muted small' }, 'Create a bot with @BotFather, paste its token. Messages arrive via secure long polling — no ports opened.'),
        field('Bot token', token),
        tgStatus,
        h('button', { type: 'button', class: 'btn primary', onclick: async () => {
          const missing = missingField([['the bot token from @BotFather', token.value]]);
          if (missing) {
            toast(missing, { error: true });
            token.focus();
            return;
          }
          const ok = await guard(() => call('HubConfigure', 'telegram', token.value, '', '').then(() => true));
          if (!ok) return;
          token.value = '';
          await saved('telegram', 'Telegram');
          refresh();
        } }, 'Save & connect')),
      h('section', { class: 'card channel-whatsapp' },
        waHead,
        h('p', { class: 'muted small' },
          'Use a Meta WhatsApp Business app. Meta needs a public HTTPS callback URL, so point it at any relay (cloudflared/ngrok or your own server) that forwards to ',
          h('span', { class: 'mono' }, relay.address), relay.note, ' with header X-Ardun-Token: <your verify token>'),
        field('Access token', access),
        field('Phone number ID', phone),
        field('Verify token', verify),
        waStatus,
        h('button', { type: 'button', class: 'btn primary', onclick: async () => {
          const missing = missingField([['the access token', access.value], ['the phone number ID', phone.value]]);
          if (missing) {
            toast(missing, { error: true });
            (access.value.trim() ? phone : access).focus();
            return;
          }
          const ok = await guard(() => call('HubConfigure', 'whatsapp', access.value, phone.value, verify.value).then(() => true));
          if (!ok) return;
          await saved('whatsapp', 'WhatsApp');
          access.value = '';
          phone.value = '';
          verify.value = '';
          refresh();
        } }, 'Save'))));
  return refresh;
}

export function hubPage(main) {
  S.hubUnread = 0;
  const { page, body } = shell(main, 'Messaging hub', 'Chat on WhatsApp and Telegram. Only contacts you approve can reach your assistant.');
  page.classList.add('hub-page');
  let set = null;
  let inbox = null; // the shown Inbox's refresh
  const redraw = () => set?.redraw();
  set = tabs(page, body, TABS, 'inbox', (id, view) => {
    inbox = null;
    if (id === 'inbox') {
      inbox = inboxTab(view);
      return inbox();
    }
    if (id === 'contacts') return contactsTab(view, redraw);
    return channelsTab(view)();
  });
  return listen('ardun:hub', () => inbox?.());
}

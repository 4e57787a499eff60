// Around the chat transcript: the actions on each message (copy, quote, paste, read aloud,
// revert, report), the conversations popover (list, search, open, rename, delete, export) and
// the right-hand status panel (wake word, Zizo-Riri, recent activity, the learner).
// Calls: Conversations, SearchConversations, RenameConversation, DeleteConversation,
// ExportConversation, OpenCreationsFolder, RevertMessage, ReportMessage, VoiceSetWake, AuditLog.
// Events: none subscribed; listens to the page-internal "ardun:brisel".

import { S, call, assistantName } from '../../core/state.js';
import { h, icon, toast, modal, confirmBox, promptBox, ago } from '../../kit/dom.js';
import { listen } from '../../kit/pagekit.js';
import {
  REPORT_REASONS, auditView, highlightParts, insertAt, learnerWidth, menuPosition, quoteText,
} from './chat_logic.js';
import { composer, copyText, loadTranscript, openConversation, resizeInput, isMounted } from './chat.js';
import * as seam from '../../core/seams.js';
import { message } from '../../kit/words.js';

// ---- message actions

let menu = null; // {el, button, off}

export function messageActions(msg) {
  const stop = (fn) => (e) => {
    e.stopPropagation();
    fn(e);
  };
  const more = h('button', { type: 'button', class: 'act', 'aria-label': 'More actions', title: 'More actions', onclick: stop(() => openMenu(more, msg)) }, icon('more', 15));
  return h('div', { class: 'actions' },
    h('button', { type: 'button', class: 'act', 'aria-label': 'Copy message', title: 'Copy message', onclick: stop(() => {
      closeMenu();
      copyText(msg.text);
    }) }, icon('copy', 15)),
    h('button', { type: 'button', class: 'act', 'aria-label': 'Quote in reply', title: 'Quote in reply', onclick: stop(() => {
      closeMenu();
      insert(quoteText(msg.text));
    }) }, icon('quote', 15)),
    more);
}

export function closeMenu(refocus = false) {
  if (!menu) return;
  const m = menu;
  menu = null;
  m.off();
  m.el.remove();
  if (refocus) m.button.focus();
}

function openMenu(button, msg) {
  if (menu?.button === button) return closeMenu();
  closeMenu();
  const items = /** @type {Array<[string, () => any, boolean?]>} */ ([
    ['Copy', () => copyText(msg.text)],
    ['Paste into the input', () => insert(msg.text)],
    ['Quote in reply', () => insert(quoteText(msg.text))],
    ['Paste from clipboard', () => pasteClipboard()],
    msg.role === 'assistant' ? ['Read aloud', () => seam.speak(msg.text)] : null,
    msg.id ? ['Revert to here', () => revert(msg), true] : null,
    ['Report a problem…', () => report(msg)],
  ].filter(Boolean));
  const el = h('div', { class: 'menu', role: 'menu' }, items.map(([label, run, danger]) =>
    h('button', { type: 'button', role: 'menuitem', class: danger ? 'danger' : '', onclick: () => {
      closeMenu();
      run();
    } }, label)));
  document.body.appendChild(el);
  const r = button.getBoundingClientRect();
  const pos = menuPosition(r, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
  Object.assign(el.style, { left: pos.left + 'px', top: pos.top + 'px' });
  const onDown = (e) => {
    if (!el.contains(e.target) && !e.target.closest?.('.act')) closeMenu();
  };
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu(true);
    }
  };
  document.addEventListener('pointerdown', onDown, true);
  document.addEventListener('keydown', onKey);
  menu = { el, button, off: () => {
    document.removeEventListener('pointerdown', onDown, true);
    document.removeEventListener('keydown', onKey);
  } };
  el.firstElementChild?.focus();
}

function insert(text, note = 'Added to your message') {
  const input = composer();
  if (!input) return;
  const { value, caret } = insertAt(input.value, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, text);
  input.value = value;
  input.focus();
  input.setSelectionRange(caret, caret);
  resizeInput();
  toast(note);
}

async function pasteClipboard() {
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    toast('Linux blocked clipboard access — press Ctrl+V in the message box', { error: true });
    return;
  }
  if (!text) toast('Clipboard is empty');
  else insert(text);
}

async function revert(msg) {
  if (S.busy) return toast('Wait for the current answer to finish, then revert');
  if (!S.conv) return toast('This message is not saved in a chat yet');
  const ok = await confirmBox('Revert to here?', 'This message and every message after it will be deleted from this chat. This cannot be undone.', 'Revert', true);
  if (!ok) return;
  try {
    await call('RevertMessage', S.conv, msg.id);
  } catch (err) {
    toast(message(err), { title: 'Revert', error: true });
    return;
  }
  const input = composer();
  if (msg.role === 'user' && input) {
    input.value = msg.text;
    resizeInput();
  }
  await loadTranscript();
  toast('Reverted — the chat now ends before that message');
}

async function report(msg) {
  let reason = REPORT_REASONS[0];
  const chips = REPORT_REASONS.map((r) => h('button', { type: 'button', class: 'chip', 'aria-pressed': String(r === reason), onclick: () => {
    reason = r;
    for (const c of chips) c.setAttribute('aria-pressed', String(c.textContent === r));
  } }, r));
  const details = h('textarea', { rows: 3, maxlength: 400, placeholder: 'Anything else? (optional)' });
  const body = h('div', {}, h('p', { class: 'muted' }, 'The team gets this message’s text and the reason you pick. Nothing else from the chat is sent.'),
    h('div', { class: 'chips wrap' }, chips), details);
  const send = await modal('Report this message', body, [{ label: 'Cancel', value: false }, { label: 'Send report', kind: 'primary', value: true }]);
  if (send !== true) return;
  const extra = details.value.trim();
  try {
    await call('ReportMessage', S.conv || '', msg.id || '', msg.role, msg.text, extra ? `${reason} — ${extra}` : reason);
    toast('Report received — thank you');
  } catch (err) {
    toast(message(err), { title: 'Report', error: true });
  }
}

// ---- conversations popover

let pop = null; // {el, count, list, off}
let popReq = 0;
let searchTimer = 0;

export function closeHistory() {
  if (!pop) return;
  clearTimeout(searchTimer);
  pop.off();
  pop.el.remove();
  pop = null;
}

export function toggleHistory() {
  if (pop) return closeHistory();
  const page = document.querySelector('.chat');
  if (!page) return;
  const count = h('div', { class: 'muted small' });
  const list = h('div', { class: 'conv-list' });
  const search = h('input', { type: 'search', placeholder: 'Search messages…', 'aria-label': 'Search messages', oninput: () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch(search.value.trim()), 200);
  } });
  const el = h('div', { class: 'popover', role: 'dialog', 'aria-label': 'Conversations' }, h('h3', {}, 'Conversations'), count, search, list);
  page.appendChild(el);
  const onDown = (e) => {
    if (!el.contains(e.target) && !e.target.closest?.('.chat-top')) closeHistory();
  };
  // Escape closes the popover and gives the keyboard back to the message box, and nothing else:
  // the page-wide Escape (which stops a reply) does not see it. A dialog opened from the
  // popover (rename, delete) takes its Escape first, in the window's capture phase.
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    closeHistory();
    composer()?.focus();
  };
  document.addEventListener('pointerdown', onDown, true);
  document.addEventListener('keydown', onKey, true);
  pop = { el, count, list, off: () => {
    document.removeEventListener('pointerdown', onDown, true);
    document.removeEventListener('keydown', onKey, true);
  } };
  search.focus();
  showList();
}

function reopen() {
  closeHistory();
  toggleHistory();
}

async function showList() {
  const me = pop;
  const mine = ++popReq;
  try {
    const convs = await call('Conversations');
    if (mine !== popReq || pop !== me) return;
    me.count.textContent = `${convs.length} total`;
    if (!convs.length) return me.list.replaceChildren(h('div', { class: 'empty muted' }, 'No conversations yet'));
    me.list.replaceChildren(...convs.map(convRow));
  } catch (err) {
    if (mine === popReq && pop === me) me.list.replaceChildren(h('div', { class: 'empty muted' }, message(err)));
  }
}

function convRow(c) {
  const title = c.title || 'Untitled';
  return h('div', { class: c.id === S.conv ? 'conv on' : 'conv' },
    h('button', { type: 'button', class: 'conv-title', dir: 'auto', title, onclick: () => {
      closeHistory();
      openConversation(c.id);
    } }, title),
    h('span', { class: 'muted small' }, ago(c.updated)),
    h('button', { type: 'button', class: 'act', 'aria-label': 'Export', title: 'Export', onclick: () => exportConv(c) }, icon('download', 15)),
    h('button', { type: 'button', class: 'act', 'aria-label': 'Rename', title: 'Rename', onclick: () => renameConv(c) }, icon('edit', 15)),
    h('button', { type: 'button', class: 'act', 'aria-label': 'Delete', title: 'Delete', onclick: () => deleteConv(c) }, icon('trash', 15)));
}

async function runSearch(q) {
  if (!pop) return;
  if ([...q].length < 2) return showList();
  const me = pop;
  const mine = ++popReq;
  me.count.textContent = 'searching…';
  try {
    const hits = (await call('SearchConversations', q)) ?? [];
    if (mine !== popReq || pop !== me) return;
    me.count.textContent = `${hits.length} found`;
    if (!hits.length) return me.list.replaceChildren(h('div', { class: 'empty muted' }, `No messages match “${q}”.`));
    me.list.replaceChildren(...hits.map((hit) => h('button', { type: 'button', class: 'hit', onclick: () => {
      closeHistory();
      openConversation(hit.conv);
    } },
      h('div', { class: 'muted small' }, `${hit.convTitle || 'Untitled'} · ${ago(hit.ts)}`),
      h('div', {}, highlightParts(hit.snippet, q).map((p) => (p.bold ? h('b', {}, p.text) : p.text))))));
  } catch (err) {
    if (mine === popReq && pop === me) me.list.replaceChildren(h('div', { class: 'empty muted' }, message(err)));
  }
}

async function renameConv(c) {
  const title = await promptBox('Rename conversation', 'Title', c.title ?? '');
  if (!title || !title.trim()) return;
  try {
    await call('RenameConversation', c.id, title);
  } catch (err) {
    toast(message(err), { error: true });
  }
  reopen();
}

async function deleteConv(c) {
  const ok = await confirmBox('Delete conversation?', `“${c.title ?? ''}” will be permanently deleted.`, 'Delete', true);
  if (!ok) return;
  try {
    await call('DeleteConversation', c.id);
    if (c.id === S.conv) {
      S.conv = '';
      if (isMounted()) loadTranscript();
    }
  } catch (err) {
    toast(message(err), { error: true });
  }
  reopen();
}

async function exportConv(c) {
  const format = await modal('Export conversation', h('p', { class: 'muted' }, `Save “${c.title || 'Untitled'}” to your Creations folder.`),
    [{ label: 'Markdown', value: 'md' }, { label: 'JSON', kind: 'primary', value: 'json' }]);
  if (!format) return;
  try {
    const path = await call('ExportConversation', c.id, format);
    toast('Saved ' + path, { action: { label: 'Open folder', run: () => call('OpenCreationsFolder').catch(() => {}) } });
  } catch (err) {
    toast(message(err), { error: true });
  }
}

// ---- right-hand status panel

const BAR_HEIGHTS = [14, 26, 18, 34, 22, 38, 28, 36, 20, 30, 16, 24, 12];
let panelOff = null;

const go = (page) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: page }));

export function renderRightPanel(panel) {
  panelOff?.();
  panelOff = null;
  const init = S.init ?? {};
  const wakeLabel = 'Hey ' + assistantName();
  const running = Boolean(init.voiceRunning);
  const wake = h('div', { class: 'card' },
    h('div', { class: 'card-head' }, h('b', {}, 'Wake word'),
      h('button', { type: 'button', class: running ? 'tag on' : 'tag', title: 'Toggle wake word', onclick: async () => {
        try {
          const st = await call('VoiceSetWake', !running);
          S.init.voiceRunning = Boolean(st?.running);
          renderRightPanel(panel);
          toast(S.init.voiceRunning ? `Listening for “${wakeLabel}”` : 'Wake word off');
        } catch (err) {
          toast(message(err), { error: true });
        }
      } }, running ? '24/7' : 'Off')),
    h('div', { class: running ? 'levels live' : 'levels' }, BAR_HEIGHTS.map((px, i) =>
      h('i', { style: { height: px + 'px', animationDelay: (i * 0.09).toFixed(2) + 's' } }))),
    h('div', { class: 'muted small' }, running ? `Listening for “${wakeLabel}”`
      : init.wakeSupported ? 'Tap Off to start listening' : 'Wake word needs Windows'));

  const bees = S.bees ?? [];
  const working = bees.filter((b) => b.status === 'running').length;
  const beeCard = h('button', { type: 'button', class: 'card', onclick: () => go('bees') },
    h('div', { class: 'card-head' }, h('b', {}, 'Zizo-Riri'), h('span', { class: 'muted small' }, `${working} working`)),
    bees.length ? bees.slice(0, 4).map((b) => h('div', { class: 'row' },
      h('span', { class: 'bee-icon', style: { background: b.color || '#FFE29A' } }, icon('bee', 14)),
      h('div', { class: 'grow' }, h('div', {}, b.name ?? ''), h('div', { class: 'muted small' },
        b.busy ? 'Working…' : b.status === 'running' ? (b.nextRun ? 'Next run ' + ago(b.nextRun) : 'Running') : b.status ?? '')),
      h('span', { class: `dot ${b.busy ? 'busy' : b.status === 'running' ? 'ok' : 'off'}` })))
      : h('div', { class: 'muted small' }, 'No Zizo-Riri yet. Create one to work 24/7.'));

  const rows = h('div', {}, h('div', { class: 'muted small' }, 'Reading…'));
  const activity = h('button', { type: 'button', class: 'card', title: 'Open the full audit log', onclick: () => {
    S.advancedTab = 'audit';
    go('advanced');
  } }, h('div', { class: 'card-head' }, h('b', {}, 'Recent activity'), h('span', { class: 'muted small' }, 'audit log')), rows);
  call('AuditLog', 4).then((list) => {
    const four = (list ?? []).slice(0, 4);
    if (!four.length) return rows.replaceChildren(h('div', { class: 'muted small' }, 'Nothing yet — what Ardun does shows up here.'));
    rows.replaceChildren(...four.map((r) => {
      const v = auditView(r);
      return h('div', { class: 'row' }, h('span', { class: `dot ${v.dot}` }),
        h('div', { class: 'grow' }, h('div', {}, v.title), h('div', { class: 'muted small' }, v.line)),
        h('span', { class: 'muted small' }, ago(r.ts)));
    }));
  }, () => rows.replaceChildren(h('div', { class: 'muted small' }, 'Recent activity appears once Ardun is unlocked.')));

  const cards = [wake, beeCard, activity];
  if (init.dev) {
    const learner = h('button', { type: 'button', class: 'card', onclick: () => go('graph') });
    const paint = () => {
      const st = S.brisel;
      const fmt = (n) => Number(n || 0).toLocaleString();
      learner.replaceChildren(
        h('div', { class: 'card-head' }, h('b', {}, 'Brisel V1'), h('span', { class: 'muted small' }, st?.pending > 0 ? 'learning' : `level ${st?.level || 1}`)),
        h('div', { class: 'bar-track' }, h('div', { class: 'bar-fill', style: { width: learnerWidth(st) + '%' } })),
        h('div', { class: 'muted small' }, st ? `${fmt(st.knowledge)} facts · ${fmt(st.concepts)} concepts · ${fmt(st.interactions)} chats` : 'Growing from this chat in the background'));
    };
    paint();
    panelOff = listen('ardun:brisel', paint);
    cards.push(learner);
  }
  panel.replaceChildren(...cards);
}

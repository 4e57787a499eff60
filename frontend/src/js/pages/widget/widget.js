// The floating widget's page: the collapsed character with its bubble, badge, microphone and
// "open" buttons in a corner of the screen, and, clicked, the 360 × 560 panel with the agent-mode
// strip and the Chat, Voice, Quick and Options tabs; the locked card while the app is locked.
// It places, shows, hides and shapes its own window (click-through outside the drawn parts) and
// keeps its position in the settings.
// When the main window hands it the speaker, it speaks replies and follows the voice listener.
// Calls: Init, WidgetState, WidgetShowMain, WidgetPatch (through patchSettings), Messages,
// NewConversation, Send, Stop, StripWake, ResolveApproval, Voice, VoiceSetWake, NotesAdd,
// RemindersAdd, RemindersList, LookAtScreen, OpenExternal, and those of the speech output and
// push-to-talk modules; window operations of the bound WidgetBridge: Geom, SetBounds, Show,
// Hide, SetHitAreas, Clipboard.
// Events: settings, widget:state, locked, brain:mood, brain:start, brain:delta, brain:tool,
// brain:done, brain:error, brain:interrupted, approval:request, approval:closed, reminder,
// voice, voice:level.

import { connect, widgetBridge } from '../../core/bridge.js';
import { Ardun } from '../../kit/ardun.js';
import { Emotion } from '../../core/emotion.js';
import { h, clear, icon, toast, markdown, setLinkOpener, switchEl, seg } from '../../kit/dom.js';
import { S, call, on, applySettings, patchSettings, assistantName, ardunOpts, MODE_UI } from '../../core/state.js';
import * as seam from '../../core/seams.js';
import { playSound } from '../../core/seams.js';
import * as sound from '../../core/sound.js';
import * as voice from '../../core/speech.js';
import * as ptt from '../../core/ptt.js';
import { stepsVerdict, answeredByLine, cutOffLine } from '../chat/chat_logic.js';
import {
  ClickGate, anchorsFor, bubbleText, characterSize, collapsedSize, dragRect, expandedRect,
  followupMs, greeting, hitAreas, hitKey, homeFromWindow, homeRect, isDrag, speaksLive, validConv,
  wanted,
} from './widget_logic.js';
import { message as plainMessage } from '../../kit/words.js';

seam.plug({ sound, voice, ptt });

const CONV_KEY = 'ardun.widget.conv';

const W = {
  expanded: false,
  tab: 'chat',
  shown: false,
  hiddenForNow: false,
  wstate: { widgetVisible: false, speaker: 'main' },
  home: null,
  anchors: { right: true, bottom: true },
  scale: 1,
  unread: 0,
  conv: '',
  stream: null,
  hitKey: '',
  locked: false,
  chatLoaded: false,
  chars: [], // the characters on the page
  bubbleTimer: 0,
  pendingVoice: '', // the last spoken command, shown as the user's message when its reply starts
  lastHeard: '', // shown in the Voice tab
  level: 0, // the highest microphone level since the meter's last redraw
  talking: false, // a push-to-talk request runs
};

const errText = plainMessage;
const pulse = (v) => {
  for (const a of W.chars) a.pulse?.(v);
};

voice.hooks({
  onStart: () => S.emotion?.activity?.('speaking', true),
  onEnd: () => S.emotion?.activity?.('speaking', false),
  onBoundary: () => pulse(0.8),
  onLevel: (v) => {
    if (v > 0.05) pulse(v);
  },
  onError: (m) => toast(m, { title: 'Voice output — using the system voice', error: true }),
});

const gate = new ClickGate();
const rootEl = () => document.getElementById('w-root');
const bridge = () => widgetBridge();

// ---- window ---------------------------------------------------------------------------------

async function geom() {
  const g = await bridge().Geom();
  if (Number.isFinite(g?.scale) && g.scale > 0) W.scale = g.scale;
  return g;
}

async function place() {
  if (!bridge()) return;
  const g = await geom();
  W.home = homeRect(S.settings, g.work, W.scale);
  if (W.expanded) await applyExpanded(g);
  else W.home = (await bridge().SetBounds(W.home.x, W.home.y, W.home.w, W.home.h)) ?? W.home;
}

async function applyExpanded(g) {
  if (!bridge() || !W.home) return;
  const work = (g ?? (await geom())).work;
  W.anchors = anchorsFor(W.home, work);
  const r = expandedRect(W.home, W.anchors, W.scale);
  await bridge().SetBounds(r.x, r.y, r.w, r.h);
}

async function savePosition() {
  const g = await geom();
  W.home = homeFromWindow(g.window, {
    expanded: W.expanded, anchors: W.anchors, size: collapsedSize(S.settings?.widgetSize, W.scale),
  });
  try {
    await patchSettings({ widgetX: W.home.x, widgetY: W.home.y, widgetPlaced: true });
  } catch {
    // failures are ignored: the position stays for this run
  }
}

function boxOf(el) {
  if (!el || !el.isConnected || el.hidden) return null;
  const r = el.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}

function syncHitAreas(force = false) {
  if (!bridge()) return;
  const q = (sel) => rootEl().querySelector(sel);
  const parts = W.locked || W.expanded
    ? [{ box: boxOf(q('.w-panel, .w-lock')), margin: 0 }]
    : [
      { box: boxOf(q('.w-char')), margin: 2, round: true },
      { box: boxOf(q('.w-say')), margin: 5 },
      { box: boxOf(q('.w-mic')), margin: 4 },
      { box: boxOf(q('.w-open')), margin: 4 },
    ];
  const areas = hitAreas(parts, W.scale);
  const key = hitKey(areas);
  if (!force && key === W.hitKey) return;
  W.hitKey = key;
  bridge().SetHitAreas(areas).catch(() => {});
}

// ---- visibility -----------------------------------------------------------------------------

async function onWidgetState(st) {
  if (st) W.wstate = st;
  S.speaker = W.wstate.speaker || 'main';
  if (!W.wstate.widgetVisible) W.hiddenForNow = false;
  const want = wanted(W.wstate, W.hiddenForNow, S.settings);
  if (want === W.shown || !bridge()) return;
  W.shown = want;
  if (want) {
    await place();
    await bridge().Show();
    // Mapping the window may move it to where the toolkit last had it.
    await place();
    syncHitAreas(true);
    S.emotion?.poke();
  } else {
    await bridge().Hide();
    if (W.expanded) collapse();
    ptt.abortRecording('the widget was hidden');
  }
}

function hideForNow() {
  W.hiddenForNow = true;
  W.shown = false;
  bridge()?.Hide();
  if (W.expanded) collapse();
}

async function openMain() {
  try {
    await call('WidgetShowMain');
  } catch (err) {
    toast(errText(err), { error: true });
  }
}

// ---- rendering ------------------------------------------------------------------------------

function character(size, cls) {
  const canvas = h('canvas', { class: cls });
  const a = new Ardun(canvas, ardunOpts(S.settings, size));
  a.setMood(S.mood);
  W.chars.push(a);
  return canvas;
}

function render() {
  gate.cancel();
  for (const a of W.chars) a.destroy();
  W.chars = [];
  const root = rootEl();
  clear(root);
  root.style.setProperty('--w-op', String(S.settings?.widgetOpacity ?? 1));
  if (W.locked) root.append(lockedCard());
  else root.append(W.expanded ? panel() : collapsedView());
  syncHitAreas();
}

function lockedCard() {
  return h('div', { class: 'w-lock' },
    character(70, 'w-lock-char'),
    h('div', { class: 'w-lock-title' }, 'Ardun is locked'),
    h('button', { class: 'btn primary', onclick: openMain }, 'Open Ardun to unlock'));
}

function draggable(el, onClick) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || e.target.closest('button, input, textarea, select, a, .no-drag')) return;
    el.setPointerCapture?.(e.pointerId);
    const sx = e.screenX;
    const sy = e.screenY;
    let moved = false;
    let start = null;
    let busy = null;
    let next = null;
    // The listeners go on at once: a quick click ends before the geometry arrives.
    const ready = bridge() ? geom().then((g) => { start = g?.window ?? null; }) : Promise.resolve();
    const send = async () => {
      await ready;
      while (next && start) {
        const { dx, dy } = next;
        next = null;
        const r = dragRect(start, dx, dy, W.scale);
        await bridge().SetBounds(r.x, r.y, r.w, r.h);
      }
      busy = null;
    };
    const move = (ev) => {
      const dx = ev.screenX - sx;
      const dy = ev.screenY - sy;
      if (!moved && !isDrag(dx, dy)) return;
      moved = true;
      if (!bridge()) return;
      next = { dx, dy };
      if (!busy) busy = send();
    };
    const up = async () => {
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      if (!moved) {
        gate.click(() => onClick?.(), openMain);
        return;
      }
      while (busy) await busy;
      await savePosition();
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
  });
}

function collapsedView() {
  const size = characterSize(S.settings?.widgetSize);
  const name = assistantName();
  const canvas = character(size, 'w-char');
  canvas.setAttribute('aria-label', `${name} — click to open, double-click for the full app, drag to move`);
  canvas.title = 'Click to open · double-click for Ardun · drag to move';
  draggable(canvas, () => {
    S.emotion?.clicked();
    expand('chat');
  });
  const say = h('div', { class: 'w-say', hidden: true, onclick: () => expand('chat') });
  const badge = h('div', { class: 'w-badge', hidden: W.unread === 0 }, String(W.unread));
  const mic = h('button', { class: micClass('w-fab w-mic'), title: 'Push to talk', 'aria-label': 'Push to talk', onclick: talk }, icon('mic', 16));
  const open = h('button', { class: 'w-fab w-open', title: 'Open Ardun', 'aria-label': 'Open Ardun', onclick: openMain }, icon('up', 16));
  return h('div', { class: 'w-collapsed' }, say, canvas, badge, mic, open);
}

function bubble(text, ms = 12000) {
  if (W.expanded || S.settings?.widgetBubbles === false) return;
  const el = /** @type {HTMLElement | null} */ (rootEl().querySelector('.w-say'));
  if (!el) return;
  el.textContent = bubbleText(text);
  el.hidden = false;
  syncHitAreas();
  clearTimeout(W.bubbleTimer);
  W.bubbleTimer = setTimeout(() => {
    el.hidden = true;
    syncHitAreas();
  }, ms);
}

function expand(tab) {
  W.expanded = true;
  W.tab = tab || W.tab;
  W.unread = 0;
  render();
  applyExpanded();
}

function collapse() {
  W.expanded = false;
  render();
  if (bridge() && W.home) bridge().SetBounds(W.home.x, W.home.y, W.home.w, W.home.h);
}

function panel() {
  const name = assistantName();
  const caption = h('div', { class: 'w-caption' }, S.emotion?.caption?.() || 'Ready');
  const head = h('div', { class: 'w-head' },
    character(40, 'w-head-char'),
    h('div', { class: 'w-title' }, h('b', {}, name), caption),
    h('button', { class: 'icon-btn', title: 'Open Ardun', onclick: openMain }, icon('up', 16)),
    h('button', { class: 'icon-btn', title: 'Shrink', onclick: collapse }, icon('x', 16)),
    h('button', { class: 'icon-btn', title: 'Hide for now', onclick: hideForNow }, icon('eye', 16)));
  draggable(head, null);
  const modes = (S.init?.modes ?? []).map((m) => {
    const ui = MODE_UI[m.id] ?? {};
    const current = (S.settings?.mode || 'act') === m.id;
    const btn = h('button', {
      class: current ? 'w-mode on' : 'w-mode',
      onclick: async () => {
        if (current) return;
        await patchSettings({ mode: m.id }).catch(() => {});
        render();
        toast(m.description ?? '', { title: `${m.label ?? m.id} mode` });
      },
    }, m.label ?? m.id);
    btn.style.setProperty('--mc', ui.color ?? 'var(--primary)');
    return btn;
  });
  const tabs = h('div', { class: 'w-tabs', role: 'tablist' },
    ['chat', 'voice', 'quick', 'options'].map((t) => h('button', {
      class: W.tab === t ? 'w-tab on' : 'w-tab',
      role: 'tab',
      onclick: () => {
        W.tab = t;
        render();
      },
    }, t[0].toUpperCase() + t.slice(1))));
  const body = { chat: chatTab, voice: voiceTab, quick: quickTab, options: optionsTab }[W.tab]();
  return h('div', { class: 'w-panel' }, head,
    h('div', { class: 'w-modes' }, h('span', { class: 'muted' }, 'Agent mode'), modes), tabs,
    h('div', { class: 'w-body' }, body));
}

// ---- chat -----------------------------------------------------------------------------------

let chatList = null;

function message(role, text, extra) {
  const el = h('div', { class: `w-msg ${role}${extra ? ` ${extra}` : ''}` },
    role === 'user' ? text : markdown(text));
  chatList?.append(el);
  chatList?.scrollTo?.(0, chatList.scrollHeight);
  return el;
}

function approvalCard(req) {
  const answer = async (decision) => {
    try {
      await call('ResolveApproval', req.id, decision);
      for (const el of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.w-approval'))) {
        if (el.dataset.id === req.id) el.remove();
      }
      playSound(decision === 'deny' ? 'error' : 'success');
    } catch (err) {
      toast(errText(err), { error: true });
    }
  };
  return h('div', { class: 'w-msg bot w-approval', dataset: { id: req.id } },
    h('b', {}, `Approval needed · ${req.tool ?? ''}`),
    h('div', {}, req.summary ?? ''),
    h('div', { class: 'w-row' },
      h('button', { class: 'btn primary', onclick: () => answer('once') }, 'Allow once'),
      h('button', { class: 'btn', onclick: () => answer('deny') }, 'Deny'),
      h('button', { class: 'btn', onclick: openMain }, 'Review in Ardun')));
}

function chatTab() {
  chatList = h('div', { class: 'w-chat' });
  if (!W.chatLoaded) loadChat();
  else rebuildChat();
  for (const req of S.approvals.values()) chatList.append(approvalCard(req));
  const input = h('textarea', { placeholder: 'Ask anything…', maxlength: 8000, rows: 1 });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      const text = input.value;
      input.value = '';
      send(text);
    }
  });
  const sendBtn = h('button', {
    class: 'w-send', title: S.busy ? 'Stop' : 'Send',
    onclick: () => {
      if (S.busy) call('Stop').catch(() => {});
      else {
        const text = input.value;
        input.value = '';
        send(text);
      }
    },
  }, icon(S.busy ? 'stop' : 'send', 16));
  const mic = h('button', { class: micClass('w-send w-talk'), title: 'Push to talk', 'aria-label': 'Push to talk', onclick: talk }, icon('mic', 16));
  return h('div', { class: 'w-chat-tab' }, chatList, h('div', { class: 'w-input' }, input, mic, sendBtn));
}

let history = []; // [role, text, extra]

function rebuildChat() {
  for (const [role, text, extra] of history) message(role, text, extra);
}

async function loadChat() {
  W.chatLoaded = true;
  history = [];
  if (W.conv) {
    try {
      const msgs = await call('Messages', W.conv);
      for (const m of msgs.slice(-30)) history.push([m.role === 'user' ? 'user' : 'bot', m.content]);
    } catch {
      forgetConv();
    }
  }
  if (history.length === 0) history.push(['bot', greeting(S.settings?.userName)]);
  rebuildChat();
}

function forgetConv() {
  W.conv = '';
  try {
    localStorage.removeItem(CONV_KEY);
  } catch {
    // storage unavailable
  }
}

async function ensureConv() {
  if (W.conv) return W.conv;
  const c = await call('NewConversation', 'Quick chat');
  W.conv = c.id;
  try {
    localStorage.setItem(CONV_KEY, W.conv);
  } catch {
    // storage unavailable
  }
  return W.conv;
}

async function send(text, attachment) {
  if (!String(text ?? '').trim()) return;
  if (S.busy) await call('Stop').catch(() => {});
  seam.stopSpeaking(); // the new question interrupts what is being read out
  const shown = attachment ? `${text}\n(clipboard attached)` : text;
  history.push(['user', shown]);
  message('user', shown);
  playSound('send');
  S.emotion?.hear(text, 'user');
  S.busy = true;
  try {
    const conv = await ensureConv();
    W.stream = { conv, id: '', own: true, text: '', bubble: null };
    const req = { conv, text, mode: S.settings?.mode || 'act' };
    if (attachment) req.attachment = attachment;
    await call('Send', req);
  } catch (err) {
    const msg = errText(err);
    history.push(['bot', msg, 'error']);
    message('bot', msg, 'error');
    playSound('error');
    S.emotion?.signal?.('dizzy');
  } finally {
    S.busy = false;
  }
}

// ---- talking --------------------------------------------------------------------------------

const micClass = (base) => (W.talking ? `${base} rec` : base);

function markMics() {
  for (const el of document.querySelectorAll('.w-mic, .w-talk')) el.classList.toggle('rec', W.talking);
}

// Push-to-talk from the microphone buttons: a press while recording ends the recording early;
// otherwise one utterance is heard, its wake phrase removed, and it is sent as a chat message.
async function talk() {
  if (W.talking) {
    ptt.stopRecording();
    return;
  }
  seam.stopSpeaking();
  W.talking = true;
  markMics();
  S.emotion?.listen?.(true, 20000);
  playSound('wake');
  bubble('I’m listening…', 20000);
  try {
    const heard = ptt.listenOnce(S.init);
    const raw = String((await heard) ?? '').trim();
    if (!raw) {
      bubble('I didn’t catch that', 3000);
      return;
    }
    let text = raw;
    try {
      text = String((await call('StripWake', raw)) ?? '').trim() || raw;
    } catch {
      // the raw text still makes a request
    }
    W.lastHeard = text;
    bubble(`“${text}”`, 6000);
    send(text);
  } catch (err) {
    toast(errText(err), { title: 'Microphone', error: true });
    S.emotion?.react?.('worried');
  } finally {
    W.talking = false;
    S.emotion?.listen?.(false);
    markMics();
  }
}

// The Voice tab's level meter: redrawn every 120 ms while it is on the page.
function levelMeter() {
  const bar = h('i');
  const meter = h('div', { class: 'w-meter', role: 'meter', 'aria-label': 'Microphone level', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0 }, bar);
  const timer = setInterval(() => {
    if (!meter.isConnected) {
      clearInterval(timer);
      return;
    }
    const percent = Math.round(Math.min(1, 1.3 * W.level) * 100);
    bar.style.width = `${percent}%`;
    meter.setAttribute('aria-valuenow', String(percent));
    W.level *= 0.6;
  }, 120);
  return meter;
}

// ---- voice, quick, options ------------------------------------------------------------------

function voiceTab() {
  const name = assistantName();
  const wake = h('div', { class: 'w-row' }, `“Hey ${name}” wake word`);
  call('Voice').then((v) => {
    if (v?.supported === false) wake.append(h('span', { class: 'tag' }, 'Not available'));
    else wake.append(switchEl(v?.running, (on) => call('VoiceSetWake', on).catch((e) => toast(errText(e), { error: true }))));
  }).catch(() => wake.append(h('span', { class: 'tag' }, 'Unavailable')));
  const userName = String(S.settings?.userName ?? '').trim();
  const test = `Hi${userName ? ` ${userName}` : ''}, I'm ${name}.`;
  return h('div', { class: 'w-voice' },
    h('button', { class: micClass('btn primary w-talk'), onclick: talk }, icon('mic', 16), `Talk to ${name}`),
    levelMeter(),
    h('div', { class: 'w-heard muted' }, W.lastHeard ? `“${W.lastHeard}”` : ''),
    wake,
    h('div', { class: 'w-row' }, 'Read every reply aloud',
      switchEl(S.settings?.speakReplies, (on) => patchSettings({ speakReplies: on }).catch(() => {}))),
    h('div', { class: 'w-row' },
      h('button', { class: 'btn', onclick: () => seam.stopSpeaking() }, 'Stop talking'),
      h('button', {
        class: 'btn',
        onclick: () => Promise.resolve(seam.speak(test)).catch((e) => toast(errText(e), { error: true })),
      }, 'Test voice')),
    h('p', { class: 'muted' }, 'Interrupt me any time by saying my name or “stop”. Voices and listening options are in Ardun → Settings → Voice & listening.'));
}

async function clipboardText() {
  try {
    return String((await bridge()?.Clipboard()) ?? '');
  } catch {
    return '';
  }
}

async function askClipboard(prompt) {
  const text = await clipboardText();
  if (!text.trim()) {
    toast('The clipboard has no text');
    return;
  }
  W.tab = 'chat';
  render();
  send(prompt, `Clipboard text:\n${[...text].slice(0, 20000).join('')}`);
}

function ask(prompt) {
  W.tab = 'chat';
  render();
  send(prompt);
}

function quickTab() {
  const form = h('div', { class: 'w-form' });
  const noteForm = () => {
    clear(form);
    const title = h('input', { placeholder: 'Title', maxlength: 120 });
    const body = h('textarea', { placeholder: 'Note', maxlength: 4000 });
    const save = async () => {
      const t = title.value.trim();
      const b = body.value.trim();
      if (!t && !b) return toast('Write something first', { error: true });
      try {
        await call('NotesAdd', t || [...b].slice(0, 40).join(''), b || t);
        toast('Note saved');
        playSound('success');
        clear(form);
      } catch (err) {
        toast(errText(err), { error: true });
      }
      return undefined;
    };
    form.append(h('b', {}, 'New note'), title, body,
      h('div', { class: 'w-row' }, h('button', { class: 'btn primary', onclick: save }, 'Save'),
        h('button', { class: 'btn', onclick: () => clear(form) }, 'Cancel')));
  };
  const inlineForm = (title, fields, submit) => {
    clear(form);
    const inputs = fields.map(([label, max]) => h('input', { placeholder: label, maxlength: max }));
    const save = async () => {
      try {
        if (await submit(inputs.map((i) => i.value.trim())) !== false) clear(form);
      } catch (err) {
        toast(errText(err), { error: true });
      }
    };
    for (const i of inputs) i.addEventListener('keydown', (e) => { if (e.key === 'Enter') save(); });
    form.append(h('b', {}, title), inputs,
      h('div', { class: 'w-row' }, h('button', { class: 'btn primary', onclick: save }, 'Save'),
        h('button', { class: 'btn', onclick: () => clear(form) }, 'Cancel')));
  };
  const remindForm = () => inlineForm('Reminder',
    [['What?', 500], ['When? e.g. in 10 minutes, 6pm, tomorrow 9am', 80]], async ([what, when]) => {
      if (!what) {
        toast('What should I remind you about?', { error: true });
        return false;
      }
      const r = await call('RemindersAdd', what, when || 'in 10 minutes');
      const at = new Date(r?.due ?? r?.at ?? Date.now());
      toast(`Reminder set for ${at.toLocaleString([], { weekday: 'short', hour: '2-digit', minute: '2-digit' })}`);
      playSound('success');
      return true;
    });
  const searchForm = () => inlineForm('Search the web', [['What do you want to know?', 300]],
    async ([q]) => {
      if (!q) return false;
      ask(`Search the web for: ${q}`);
      return true;
    });
  const myReminders = async () => {
    clear(form);
    try {
      const list = await call('RemindersList', false);
      form.append(h('b', {}, 'Upcoming reminders'));
      if (!list?.length) form.append(h('p', { class: 'muted' }, 'Nothing scheduled'));
      for (const r of (list ?? []).slice(0, 8)) {
        const at = new Date(r.due ?? r.at ?? 0);
        form.append(h('div', { class: 'w-row' }, r.text ?? '',
          h('span', { class: 'muted' }, at.toLocaleString([], { weekday: 'short', hour: '2-digit', minute: '2-digit' }))));
      }
    } catch (err) {
      toast(errText(err), { error: true });
    }
  };
  const lookAtScreen = async () => {
    W.tab = 'chat';
    render();
    history.push(['user', 'Look at my screen']);
    message('user', 'Look at my screen');
    try {
      const conv = await ensureConv();
      W.stream = { conv, id: '', own: true, text: '', bubble: null };
      await call('LookAtScreen', '', conv);
    } catch (err) {
      const msg = errText(err);
      history.push(['bot', msg, 'error']);
      message('bot', msg, 'error');
    }
  };
  const language = S.settings?.language || 'English';
  const actions = [
    ['New note', noteForm],
    ['Remind me', remindForm],
    ['My reminders', myReminders],
    ['Look at my screen', lookAtScreen],
    ['Search the web', searchForm],
    ['Translate clipboard', () => askClipboard(`Translate the attached clipboard text into ${language} (or English if it already is). Reply with the translation only.`)],
    ['Summarise clipboard', () => askClipboard('Summarise the attached clipboard text in a few bullet points.')],
    ['Explain clipboard', () => askClipboard('Explain the attached clipboard text simply.')],
    ['Fix grammar', () => askClipboard('Fix the spelling and grammar of the attached clipboard text. Reply with the corrected text only.')],
    ['Plan my day', () => ask('Help me plan my day. Check my reminders first.')],
    ['Open Ardun', openMain],
  ];
  const clock = h('div', { class: 'w-clock' });
  const date = h('div', { class: 'w-date muted' });
  const draw = () => {
    const d = new Date();
    clock.textContent = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    date.textContent = d.toLocaleDateString([], { weekday: 'long', day: 'numeric', month: 'long' });
  };
  // Refreshed while the tab is on the page; the timer ends with it.
  const timer = setInterval(() => (clock.isConnected ? draw() : clearInterval(timer)), 1000);
  draw();
  return h('div', { class: 'w-quick' }, clock, date,
    h('div', { class: 'w-grid' }, actions.map(([label, fn]) => h('button', { class: 'btn', onclick: fn }, label))),
    form);
}

function slider(label, key, min, max, value, live) {
  const out = h('span', {}, `${Math.round(value * 100)}%`);
  const input = h('input', { type: 'range', min, max, step: 0.05, value });
  input.addEventListener('input', () => {
    out.textContent = `${Math.round(Number(input.value) * 100)}%`;
    live?.(Number(input.value));
  });
  input.addEventListener('change', () => patchSettings({ [key]: Number(input.value) }).catch(() => {}));
  return h('label', { class: 'w-row' }, label, input, out);
}

function optionsTab() {
  const s = S.settings ?? {};
  return h('div', { class: 'w-options' },
    slider('Opacity', 'widgetOpacity', 0.4, 1, s.widgetOpacity ?? 1,
      (v) => rootEl().style.setProperty('--w-op', String(v))),
    slider('Size', 'widgetSize', 0.7, 1.5, s.widgetSize ?? 1),
    h('div', { class: 'w-row' }, 'Speech bubbles',
      switchEl(s.widgetBubbles !== false, (v) => patchSettings({ widgetBubbles: v }).catch(() => {}))),
    h('div', { class: 'w-row' }, 'Automatic emotions',
      switchEl(s.autoEmotions !== false, (v) => patchSettings({ autoEmotions: v }).catch(() => {}))),
    h('div', { class: 'w-row' }, 'Show the widget',
      seg([['minimized', 'When minimised'], ['always', 'Always']], s.widgetShow,
        (v) => patchSettings({ widgetShow: v }).catch(() => {}))),
    h('div', { class: 'w-row' },
      h('button', { class: 'btn', onclick: hideForNow }, 'Hide for now'),
      h('button', { class: 'btn', onclick: () => patchSettings({ widgetPlaced: false }).catch(() => {}) }, 'Reset position'),
      h('button', {
        class: 'btn danger',
        onclick: async () => {
          await patchSettings({ widgetEnabled: false }).catch(() => {});
          toast('Widget turned off. Turn it back on in Ardun → Settings → Floating widget.');
        },
      }, 'Turn off widget')),
    h('p', { class: 'muted' }, 'More options are in Ardun → Settings → Floating widget.'));
}

// ---- events ---------------------------------------------------------------------------------

function wire() {
  on('settings', (s) => {
    const before = S.settings ?? {};
    applySettings(s);
    if (s?.widgetEnabled === false) {
      bridge()?.Hide();
      W.shown = false;
      return;
    }
    if (s?.widgetSize !== before.widgetSize || (before.widgetPlaced && !s?.widgetPlaced)) {
      place().then(render);
    } else if (['widgetOpacity', 'characterColor', 'characterShape', 'characterOutfit', 'theme']
      .some((k) => s?.[k] !== before[k])) {
      render();
    }
    onWidgetState();
  });
  on('widget:state', (st) => onWidgetState(st));
  on('locked', async (locked) => {
    seam.stopSpeaking();
    W.locked = Boolean(locked);
    if (!W.locked) {
      try {
        const init = await call('Init');
        S.init = init;
        applySettings(init.settings);
      } catch {
        // keeps the last settings
      }
    }
    render();
  });
  on('brain:mood', (m) => S.emotion?.signal?.(m?.mood ?? m));
  on('brain:start', (ev) => {
    const id = ev?.messageId ?? ev?.id ?? '';
    const st = W.stream;
    if (ev?.source === 'voice') {
      st?.live?.stop?.();
      W.stream = { conv: ev.conv ?? '', id, own: false, text: '', bubble: null, source: 'voice', live: liveSpeech('voice'), frame: 0 };
      if (chatList?.isConnected) {
        if (W.pendingVoice) {
          history.push(['user', W.pendingVoice]);
          message('user', W.pendingVoice);
        }
        W.stream.bubble = typing();
      }
      W.pendingVoice = '';
    } else if (st && st.own && !st.id && ev?.conv === st.conv) {
      st.id = id;
      st.source = 'chat';
      st.live = liveSpeech('chat');
      st.bubble = typing();
    }
    S.busy = true;
  });
  on('brain:delta', (ev) => {
    const st = W.stream;
    if (!st || !st.id || (ev?.messageId ?? ev?.id) !== st.id) return;
    const piece = ev.text ?? ev.delta ?? '';
    st.text += piece;
    st.live?.push?.(piece);
    if (st.bubble && !st.frame) {
      st.frame = requestAnimationFrame(() => {
        st.frame = 0;
        clear(st.bubble);
        st.bubble.className = 'w-msg bot';
        st.bubble.append(markdown(st.text));
      });
    }
  });
  on('brain:tool', (ev) => {
    const st = W.stream;
    if (!st?.bubble || ev?.status !== 'running' || (ev?.messageId && ev.messageId !== st.id)) return;
    st.bubble.before(h('div', { class: 'w-step muted' }, `⋯ ${ev.tool ?? ''}`));
  });
  on('brain:done', (r) => {
    const st = W.stream;
    if (!st || r?.conv !== st.conv || (r?.messageId && st.id && r.messageId !== st.id)) return;
    S.busy = false;
    cancelAnimationFrame(st.frame);
    const reply = r?.text || st.text || (r?.interrupted ? '(stopped)' : '');
    history.push(['bot', reply]);
    if (st.bubble) {
      clear(st.bubble);
      st.bubble.className = r?.incomplete ? 'w-msg bot cut' : 'w-msg bot';
      st.bubble.append(markdown(reply));
      // Who answered when it was not the chosen model, and why a reply stopped early.
      const routed = answeredByLine(r, S.init?.providers);
      if (routed) st.bubble.append(h('div', { class: 'w-note' }, routed));
      if (r?.incomplete) st.bubble.append(h('div', { class: 'w-note bad' }, cutOffLine(r.incompleteReason)));
    }
    W.stream = null;
    const said = r?.text || st.text || '';
    if (r?.interrupted || !said) {
      st.live?.stop?.();
    } else if (st.live) {
      st.live.finish?.(said);
    } else if (speaksLive(S.settings, S.speaker, st.source) && (st.own || W.shown)) {
      seam.speak(said, { followUp: st.source === 'voice' });
    }
    if (!r?.interrupted) {
      const verdict = stepsVerdict(r?.steps);
      if (verdict === 'excited') S.emotion?.react?.('excited');
      else S.emotion?.hear?.(said, 'assistant');
    }
    if (W.shown && !W.expanded && reply) {
      bubble(reply);
      if (st.own) W.unread += 1;
      const badge = /** @type {HTMLElement | null} */ (rootEl().querySelector('.w-badge'));
      if (badge) {
        badge.textContent = String(W.unread);
        badge.hidden = W.unread === 0;
      }
    }
    playSound('receive');
  });
  on('brain:error', (ev) => {
    S.busy = false;
    S.emotion?.signal?.('dizzy');
    const st = W.stream;
    st?.live?.stop?.();
    if (st?.bubble) {
      cancelAnimationFrame(st.frame);
      st.bubble.className = 'w-msg bot error';
      st.bubble.textContent = errText(ev?.error ?? ev ?? '');
    }
    W.stream = null;
  });
  on('brain:interrupted', () => {
    W.stream?.live?.stop?.();
    if (S.speaker === 'widget') seam.stopSpeaking();
  });
  on('approval:request', (req) => {
    if (req?.id) S.approvals.set(req.id, req);
    S.emotion?.react?.('worried', 7000);
    if (W.shown) {
      playSound('approval');
      if (W.expanded && W.tab === 'chat' && req?.id) chatList?.append(approvalCard(req));
      bubble(`Approval needed: ${req?.summary ?? ''}`, 20000);
      if (voiceOut() && W.stream?.source === 'voice') seam.speak(`I need your approval for ${req?.summary ?? ''}`);
    }
  });
  on('approval:closed', (ev) => {
    const id = ev?.id ?? ev;
    S.approvals.delete(id);
    for (const el of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.w-approval'))) if (el.dataset.id === id) el.remove();
  });
  on('reminder', (r) => {
    S.emotion?.react?.('surprised');
    if (W.shown) {
      playSound('notify');
      bubble(`Reminder: ${r?.text ?? ''}`, 25000);
      if (voiceOut()) seam.speak(`Reminder: ${r?.text ?? ''}`);
    }
  });
  on('voice', onVoice);
  on('voice:level', (v) => {
    const lv = Number(v) || 0;
    W.level = Math.max(W.level, lv);
    if (S.mood === 'listening') pulse(1.4 * lv);
  });
}

// The widget speaks (the main window handed it the speaker) and voice is on.
const voiceOut = () => S.speaker === 'widget' && Boolean(S.settings?.voiceEnabled);

// A live speech stream for a reply of the given source, or null when the widget stays silent.
function liveSpeech(source) {
  return speaksLive(S.settings, S.speaker, source) ? seam.createSpeechStream({ followUp: source === 'voice' }) : null;
}

// The reply bubble with typing dots, in the loaded chat.
function typing() {
  if (!chatList?.isConnected) return null;
  const el = message('bot', '', 'typing');
  clear(el);
  el.append(h('span', { class: 'typing', 'aria-label': 'Thinking' }, h('i'), h('i'), h('i')));
  return el;
}

// What the voice listener reports. While the main window speaks, only the character follows.
function onVoice(ev) {
  const type = ev?.type;
  const emo = S.emotion;
  if (S.speaker === 'main') {
    if (type === 'wake') emo?.listen?.(true, 9000);
    else if (type === 'command') emo?.listen?.(false);
    return;
  }
  switch (type) {
    case 'wake':
      seam.stopSpeaking();
      playSound('wake');
      emo?.listen?.(true, 9000);
      bubble('I’m listening…', 9000);
      return;
    case 'command': {
      seam.stopSpeaking();
      const text = String(ev.text ?? '');
      W.pendingVoice = text;
      W.lastHeard = text;
      bubble(`“${text}”`, 5000);
      const heard = document.querySelector('.w-heard');
      if (heard) heard.textContent = `“${text}”`;
      return;
    }
    case 'interrupt':
      emo?.react?.('surprised', 1200);
      emo?.listen?.(true, 10000);
      if (ev.text) seam.stopSpeaking();
      else voice.acknowledgeInterrupt();
      return;
    case 'cancel':
      seam.stopSpeaking();
      call('Stop').catch(() => {});
      emo?.listen?.(false);
      return;
    case 'followup':
      emo?.listen?.(true, followupMs(ev.text));
      return;
    case 'error':
      emo?.react?.('worried');
      return;
    default:
  }
}

// ---- boot -----------------------------------------------------------------------------------

async function boot() {
  try {
    await connect();
  } catch {
    return; // the page stays empty
  }
  setLinkOpener((url) => call('OpenExternal', url).catch((e) => toast(errText(e), { error: true })));
  S.emotion = new Emotion((mood) => {
    S.mood = mood;
    for (const a of W.chars) a.setMood(mood);
    const cap = rootEl().querySelector('.w-caption');
    if (cap) cap.textContent = S.emotion?.caption?.(mood) || 'Ready';
  });
  wire();
  try {
    const init = await call('Init');
    S.init = init;
    W.locked = Boolean(init?.locked);
    applySettings(init?.settings ?? {});
    for (const a of init?.approvals ?? []) S.approvals.set(a.id, a);
  } catch {
    W.locked = true;
    applySettings({});
  }
  try {
    W.conv = validConv(localStorage.getItem(CONV_KEY));
  } catch {
    W.conv = '';
  }
  render();
  if (!bridge()) {
    W.shown = true;
    return;
  }
  await place();
  try {
    await onWidgetState(await call('WidgetState'));
  } catch {
    // the status event will come
  }
  syncHitAreas(true);
  window.addEventListener('resize', async () => {
    const before = W.scale;
    await geom();
    if (W.scale !== before) W.hitKey = '';
    syncHitAreas();
  });
  for (const ev of ['pointerdown', 'keydown']) window.addEventListener(ev, () => S.emotion?.poke());
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    seam.stopSpeaking();
    if (W.expanded) collapse();
  });
  window.addEventListener('contextmenu', (e) => {
    if (!/** @type {Element} */ (e.target).closest('input, textarea, .w-msg')) e.preventDefault();
  });
}

boot();

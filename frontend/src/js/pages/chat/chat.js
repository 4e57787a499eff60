// The chat page: the character with its caption, the transcript of the open conversation and
// the composer. Sends requests, paints the streamed reply from the "brain:" events, shows tool
// steps and approval cards, attaches text files, takes screen and camera looks, runs the live
// camera and handles typed device commands.
// Calls: Send, Stop, Conversations, Messages, StripWake, ChooseFile, ReadTextFile,
// ResolveApproval, LookAtScreen, CameraLook.
// Events: none subscribed here; the main page forwards the brain and approval events to
// `onBrainEvent`. Listens to the page-internal "ardun:say".

import { S, call, onSettings, modeUI, ardunOpts, assistantName, patchSettings } from '../../core/state.js';
import { h, icon, markdown, toast, clear, focusSoon, placeToasts, showDirectionControls, showOverrides } from '../../kit/dom.js';
import { listen } from '../../kit/pagekit.js';
import {
  TOOL_CHIPS, WELCOME_SUGGESTIONS, argLine, chipPrefixes, cut, deviceCommand, isCameraRequest,
  isStaleDone, parseMeta, prefixInput, reopenLatest, shownSource, stepsVerdict, tokenCount,
  answeredByLine, cutOffLine,
  toolDot, welcomeText,
} from './chat_logic.js';
import { heroSize } from '../../core/layout_logic.js';
import * as seam from '../../core/seams.js';
import { messageActions, closeMenu, toggleHistory, closeHistory } from './chat_more.js';
import { message } from '../../kit/words.js';

const ATTACH_FILTER = '*.txt;*.md;*.json;*.csv;*.log;*.go;*.js;*.ts;*.py;*.html;*.css;*.xml;*.yaml;*.yml;*.ini;*.toml;*.java;*.c;*.cpp;*.cs;*.rs;*.sql';
const LIVE_QUESTION = 'Live camera check-in. In one or two short sentences: what do you see, and is there anything I should do right now?';

let view = null; // element references while mounted
let stream = null; // the reply being streamed; survives navigation
let loadNo = 0;
let firstLoad = true;
let sendNo = 0;
let captionOverride = null;
let captionTimer = 0;
const activeTools = new Set();
let chipTimer = 0;
let live = null; // {timer, cam} while the live camera is on or opening
let lastAsked = ''; // the text of the newest request this page sent
let shownError = ''; // a request's failure already shown in its reply bubble by "brain:error"

const emo = () => S.emotion;

export const liveOn = () => live !== null;
export const isMounted = () => view !== null;
export const composer = () => view?.input ?? null;

// ---- mood and caption

export function applyMood(mood) {
  S.mood = mood;
  S.ardun?.setMood?.(mood);
  S.floatArdun?.setMood?.(mood);
  paintCaption();
}

export function setMood(mood) {
  if (emo()?.signal) emo().signal(mood);
  else applyMood(mood);
}

function paintCaption() {
  if (!view) return;
  view.caption.textContent = captionOverride ?? emo()?.caption?.(S.mood) ?? 'Happy to help';
}

// A temporary caption; ms 0 keeps it until cleared with caption(null).
export function caption(text, ms = 3500) {
  clearTimeout(captionTimer);
  captionOverride = text;
  paintCaption();
  if (text !== null && ms > 0) {
    const mine = text;
    captionTimer = setTimeout(() => {
      if (captionOverride === mine) {
        captionOverride = null;
        paintCaption();
      }
    }, ms);
  }
}

// ---- layout

export function renderChat(main) {
  const s = S.settings ?? {};
  const canvas = h('canvas', { class: 'hero-ardun', title: 'Click me', 'aria-label': `${assistantName()}, your assistant`, width: 250, height: 250 });
  const captionEl = h('div', { class: 'caption', 'aria-live': 'polite' });
  const hero = h('div', { class: 'hero' }, canvas, captionEl);
  const list = h('div', { class: 'msgs', 'aria-live': 'polite', tabindex: 0, 'aria-label': 'Conversation' }, h('div', { class: 'spacer' }));
  const input = h('textarea', {
    rows: 1, maxlength: 20000, 'aria-label': 'Message',
    oninput: () => grow(), onkeydown: (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendChat();
      }
    },
  });
  const sendBtn = h('button', { type: 'button', class: 'send', onclick: () => (S.busy ? stopReply() : sendChat()) });
  const micBtn = h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Speak', title: 'Push to talk', onclick: () => microphone() }, icon('mic'));
  const liveBtn = h('button', {
    type: 'button', class: 'icon-btn', 'aria-label': 'Live camera',
    title: 'Live camera — Ardun watches and helps in realtime (click to stop)', onclick: () => setLive(!liveOn()),
  }, icon('live'));
  const lookHotkey = s.hotkeys?.look;
  const chips = h('div', { class: 'chips' }, TOOL_CHIPS.map(([label, prefix]) =>
    h('button', { type: 'button', class: 'chip', dataset: { prefix }, onclick: () => chipPrefix(prefix) }, label)));
  const attachChip = h('div', { class: 'attach-chip', hidden: true });
  const top = h('div', { class: 'chat-top' },
    h('button', { type: 'button', class: 'btn small ghost', onclick: () => newChat() }, icon('plus', 16), ' New'),
    h('button', { type: 'button', class: 'btn small ghost', onclick: () => toggleHistory() }, icon('history', 16), ' History'),
    h('button', { type: 'button', class: 'btn small ghost panel-toggle', 'aria-controls': 'right', 'aria-expanded': 'false', onclick: (e) => togglePanel(e.currentTarget) },
      icon('sliders', 16), ' Status'));
  const composer = h('div', { class: 'composer' }, attachChip, chips,
    h('div', { class: 'bar' },
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Attach a text file', title: 'Attach a text file', onclick: () => attach() }, icon('file')),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Look at my screen', title: lookHotkey ? `Look at my screen (${lookHotkey})` : 'Look at my screen', onclick: () => lookAtScreen('') }, icon('screen')),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Look at my camera', title: 'Look at my camera — take a webcam frame and ask about it', onclick: () => lookAtCamera('') }, icon('camera')),
      liveBtn, input, micBtn, sendBtn));
  const page = h('section', { class: 'chat' }, top, hero, list, composer);
  main.appendChild(page);
  // Toasts already showing move above the composer, and follow it as it grows.
  const sizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => placeToasts()) : null;
  sizes?.observe(composer);
  placeToasts();
  firstLoad = true;
  view = { page, top, hero, canvas, caption: captionEl, list, input, send: sendBtn, mic: micBtn, live: liveBtn, chips, attachChip };

  S.ardun = seam.character(canvas, { ...ardunOpts(s, charSize(s)), mood: S.mood, track: true });
  // The character takes a share of the page's height, so the conversation keeps most of it
  // in a small window; below a useful size it folds away.
  const fit = typeof ResizeObserver === 'function' ? new ResizeObserver(() => fitHero()) : null;
  fit?.observe(page);
  canvas.addEventListener('click', () => {
    const answer = emo()?.clicked?.();
    seam.playSound(answer === 'love' ? 'success' : 'receive');
  });
  const offSettings = onSettings(applyChatSettings);
  const offSay = listen('ardun:say', (e) => {
    if (typeof e.detail === 'string' && e.detail.trim()) sendChat(e.detail);
  });
  applyChatSettings(s);
  paintBusy();
  paintAttachment();
  paintCaption();
  loadTranscript();
  focusSoon(() => view?.input, 50);

  return () => {
    sizes?.disconnect();
    setTimeout(placeToasts, 0); // once the chat has left the page
    fit?.disconnect();
    document.getElementById('right')?.classList.remove('open');
    offSettings();
    offSay();
    closeMenu();
    closeHistory();
    stopLive(true);
    S.ardun?.destroy?.();
    S.ardun = null;
    view = null;
  };
}

const charSize = (s) => Math.min(250, Math.round(200 * (Number(s?.characterSize) || 1)));

// The right panel where the window is too narrow to show it beside the chat (layout.css folds
// it): the button opens it over the chat's side and closes it again.
function togglePanel(button) {
  const panel = document.getElementById('right');
  if (!panel) return;
  const open = panel.classList.toggle('open');
  button.setAttribute('aria-expanded', String(open));
}

function fitHero() {
  if (!view) return;
  const size = heroSize(view.page.clientHeight, charSize(S.settings));
  view.hero.classList.toggle('folded', size === 0);
  if (size) S.ardun?.set?.({ size });
  grow();
}

function applyChatSettings(s) {
  if (!view) return;
  S.ardun?.set?.({ ...ardunOpts(s) });
  fitHero();
  view.hero.classList.toggle('compact', (s?.characterLocation || 'chat') !== 'chat');
  view.input.placeholder = `${modeUI(s).placeholder} — or just say “Hey ${assistantName()}”`;
  grow();
}

function grow() {
  if (!view) return;
  const input = view.input;
  input.style.height = 'auto';
  let height = input.scrollHeight;
  // An empty box is as tall as its placeholder needs, so the hint is never cut off.
  if (!input.value && input.placeholder) {
    input.value = input.placeholder;
    height = input.scrollHeight;
    input.value = '';
  }
  input.style.height = Math.min(160, height) + 'px';
}
export const resizeInput = grow;

function paintBusy() {
  if (!view) return;
  const b = view.send;
  b.replaceChildren(icon(S.busy ? 'stop' : 'up'));
  b.className = S.busy ? 'stop' : 'send';
  b.setAttribute('aria-label', S.busy ? 'Stop' : 'Send');
  b.title = S.busy ? 'Stop' : 'Send (Enter)';
}

function setBusy(on) {
  S.busy = on;
  paintBusy();
}

function scroll(force = false) {
  if (!view) return;
  const l = view.list;
  if (force || l.scrollHeight - l.scrollTop - l.clientHeight < 160) l.scrollTop = l.scrollHeight;
}

function paintChips() {
  if (!view) return;
  for (const c of view.chips.children) c.classList.toggle('active', activeTools.has(c.dataset.prefix));
}

function chipPrefix(prefix) {
  if (!view) return;
  const { value, caret } = prefixInput(view.input.value, prefix);
  view.input.value = value;
  view.input.focus();
  view.input.setSelectionRange(caret, caret);
  grow();
}

// ---- bubbles

function userBubble(text, label, id) {
  const el = h('div', { class: 'msg user' },
    h('div', { class: 'bubble selectable', dir: 'auto' }, showOverrides(text), label ? h('div', { class: 'attached' }, 'Attached: ', h('bdi', {}, showDirectionControls(label))) : null));
  el.rawText = text;
  if (id) el.appendChild(messageActions({ id, role: 'user', text }));
  return el;
}

function assistantBubble(mood = 'happy') {
  const small = h('canvas', { class: 'mini-ardun', width: 38, height: 38 });
  const steps = h('div', { class: 'steps' });
  const bubble = h('div', { class: 'bubble selectable', dir: 'auto' });
  // What the conversation must say about this reply: model problems met on the way, who
  // answered instead of the chosen model, a cut-off reply.
  const notes = h('div', { class: 'reply-notes', role: 'status' });
  const meta = h('div', { class: 'meta' });
  const col = h('div', { class: 'col' }, steps, bubble, notes, meta);
  const el = h('div', { class: 'msg bot' }, small, col);
  const char = seam.character(small, { ...ardunOpts(S.settings, 38), mood, track: false });
  return { el, steps, bubble, notes, meta, col, char, setMood: (m) => char?.setMood?.(m) };
}

// Sends the same request again.
function retryButton(ask) {
  if (!ask) return null;
  return h('button', { type: 'button', class: 'btn small', onclick: () => sendChat(ask) }, 'Retry');
}

// A line of a reply's notes: kind "problem" (a model failure), "cut" (the reply stopped early)
// or "route" (another model answered).
function note(notes, kind, text, ask = '') {
  const row = h('div', { class: `reply-note ${kind}`, dataset: { text } }, h('span', {}, text), kind === 'route' ? null : retryButton(ask));
  notes.appendChild(row);
  return row;
}

// The notes of a finished reply: who answered instead of the chosen model, and whether the
// reply was cut short. `r` is a "brain:done" result or a stored message's meta.
function finishedNotes(box, r, ask) {
  const routed = answeredByLine(r, S.init?.providers);
  if (routed) note(box.notes, 'route', routed);
  if (!r.incomplete) return;
  const line = cutOffLine(r.incompleteReason);
  // The failure's notice says the same as the cut-off line: one line is enough.
  for (const old of box.notes.querySelectorAll('.reply-note.problem')) {
    if (old.dataset.text === String(r.incompleteReason ?? '')) old.remove();
  }
  box.bubble.classList.add('cut');
  note(box.notes, 'cut', line, ask);
}

function errorBubble(text, ask = '') {
  const b = assistantBubble('dizzy');
  b.bubble.classList.add('bad');
  b.bubble.textContent = text;
  if (ask) b.notes.appendChild(retryButton(ask));
  return b.el;
}

function add(el, force = true) {
  if (!view) return;
  view.list.appendChild(el);
  scroll(force);
}

function stepRows(steps) {
  return steps.map((st) => h('div', { class: 'step' },
    h('span', { class: `dot ${st?.ok ? 'ok' : 'bad'}` }),
    h('b', {}, st?.tool ?? ''), ' ', h('span', { class: 'muted', dir: 'auto' }, showDirectionControls(cut(st?.error ? message(st.error) : st?.output || '', 220)))));
}

function replyActions(col, id, text) {
  if (id && text) col.appendChild(messageActions({ id, role: 'assistant', text }));
}

// ---- transcript

export async function loadTranscript() {
  if (!view) return;
  const mine = ++loadNo;
  const first = firstLoad;
  firstLoad = false;
  const list = view.list;
  list.replaceChildren(h('div', { class: 'spacer' }));
  try {
    if (!S.conv && first) {
      const convs = await call('Conversations');
      if (mine !== loadNo || !view) return;
      if (reopenLatest(convs[0])) S.conv = convs[0].id;
    }
    let shown = 0;
    if (S.conv) {
      const msgs = await call('Messages', S.conv);
      if (mine !== loadNo || !view) return;
      let asked = '';
      for (const m of msgs) {
        const meta = parseMeta(m.meta);
        if (m.role === 'user') {
          list.appendChild(userBubble(m.content ?? '', meta.attachment, m.id));
          asked = m.content ?? '';
          shown++;
        } else if (m.role === 'assistant') {
          const b = assistantBubble('happy');
          b.bubble.appendChild(markdown(m.content ?? ''));
          if (Array.isArray(meta.steps) && meta.steps.length) b.steps.append(...stepRows(meta.steps));
          finishedNotes(b, meta, asked);
          replyActions(b.col, m.id, m.content);
          list.appendChild(b.el);
          shown++;
        }
      }
    }
    if (!shown) list.appendChild(welcome());
  } catch (err) {
    if (mine !== loadNo || !view) return;
    list.appendChild(errorBubble(message(err)));
  }
  for (const req of S.approvals.values()) list.appendChild(approvalCard(req));
  if (stream && stream.conv === S.conv && stream.bubbleEl) {
    list.appendChild(stream.bubbleEl);
    stream.box.char?.revive?.();
  }
  scroll(true);
}

function welcome() {
  let used = false;
  return h('div', { class: 'msg bot welcome' }, h('div', { class: 'col' },
    h('div', { class: 'bubble' }, welcomeText(S.settings?.userName, assistantName())),
    h('div', { class: 'suggest' }, WELCOME_SUGGESTIONS.map((t) => h('button', {
      type: 'button', class: 'chip', title: 'Send this',
      onclick: () => {
        if (used) return;
        used = true;
        sendChat(t);
      },
    }, t)))));
}

export function newChat() {
  if (S.busy) call('Stop').catch(() => {});
  S.conv = '';
  if (view) {
    loadTranscript();
    view.input.focus();
  }
}

export function openConversation(id) {
  if (S.busy) call('Stop').catch(() => {});
  S.conv = id;
  if (view) {
    loadTranscript();
    view.input.focus();
  }
}

// ---- send

export async function sendChat(given) {
  if (!view) return;
  const text = (given ?? view.input.value).trim();
  const att = S.attachment;
  if (!text && !att) return;
  const cmd = deviceCommand(text, Boolean(att));
  if (cmd) {
    view.input.value = '';
    grow();
    add(userBubble(text));
    if (cmd.kind === 'live') setLive(cmd.on);
    else setFingerDrag(cmd.on);
    return;
  }
  const mine = ++sendNo;
  if (S.busy) await call('Stop').catch(() => {});
  seam.stopSpeaking();
  if (!view) return;
  S.attachment = null;
  view.input.value = '';
  grow();
  paintAttachment();
  view.list.querySelector('.welcome')?.remove();
  add(userBubble(text || '(see attachment)', att?.name));
  lastAsked = att ? '' : text;
  shownError = '';
  seam.playSound('send');
  emo()?.hear?.(text, 'user');
  setBusy(true);
  try {
    let result;
    if (isCameraRequest(text, Boolean(att))) {
      const frame = await seam.camera().captureFrame();
      result = await call('CameraLook', text, S.conv, frame);
    } else {
      result = await call('Send', {
        conv: S.conv, text: text || 'Please look at the attached file.', mode: S.settings?.mode ?? '',
        attachment: att ? `File: ${att.name}\n\n${att.text}` : '',
      });
    }
    if (result?.conv) S.conv = result.conv;
  } catch (err) {
    if (mine === sendNo) {
      // The failure of a request that had started is in its reply bubble already.
      if (shownError !== (err?.message ?? err)) add(errorBubble(message(err), lastAsked));
      shownError = '';
      seam.playSound('error');
      emo()?.activity?.('thinking', false);
      emo()?.react?.('dizzy');
    }
  } finally {
    if (mine === sendNo) setBusy(false);
  }
}

async function setFingerDrag(on) {
  try {
    const fd = seam.fingerDrag();
    if (on) {
      await patchSettings({ fingerDrag: true }, false);
      await fd.startFingerDrag();
    } else {
      await fd.stopFingerDrag();
      await patchSettings({ fingerDrag: false }, false);
    }
  } catch (err) {
    toast(message(err), { title: 'Finger drag', error: true });
  }
}

export async function stopReply() {
  await call('Stop').catch(() => {});
  seam.stopSpeaking();
  caption('Stopped', 2000);
}

// ---- attachment

async function attach() {
  try {
    const path = await call('ChooseFile', 'Attach a text file', ATTACH_FILTER);
    if (!path) return;
    const text = await call('ReadTextFile', path);
    S.attachment = { name: String(path).split(/[\\/]/).pop(), text: text ?? '' };
    paintAttachment();
  } catch (err) {
    toast(message(err), { error: true });
  }
}

function paintAttachment() {
  if (!view) return;
  const a = S.attachment;
  view.attachChip.hidden = !a;
  if (!a) return clear(view.attachChip);
  view.attachChip.replaceChildren(icon('file', 16), ' ', h('bdi', {}, showDirectionControls(a.name)), ` · ${Math.round(a.text.length / 1024)} KB`,
    h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Remove attachment', onclick: () => {
      S.attachment = null;
      paintAttachment();
    } }, icon('x', 14)));
}

// ---- microphone

async function microphone() {
  let ptt;
  try {
    ptt = seam.ptt();
  } catch (err) {
    toast(message(err), { title: 'Microphone', error: true });
    return;
  }
  if (ptt.recording?.()) {
    ptt.stopRecording();
    return;
  }
  seam.stopSpeaking();
  if (S.busy) call('Stop').catch(() => {});
  view?.mic.classList.add('rec');
  emo()?.listen?.(true, 20000);
  seam.playSound('wake');
  caption('I’m listening…', 0);
  try {
    const heard = await ptt.listenOnce(S.init);
    if (heard && heard.trim()) {
      caption(null);
      const stripped = await call('StripWake', heard);
      await sendChat(stripped || heard);
    } else caption('I didn’t catch that', 2500);
  } catch (err) {
    caption(null);
    toast(message(err), { title: 'Microphone', error: true });
    emo()?.react?.('worried');
  } finally {
    emo()?.listen?.(false);
    view?.mic.classList.remove('rec');
  }
}

// ---- looks and the live camera

async function look(question, { label, attachLabel, title, run }) {
  if (S.busy) {
    toast('Ardun is still answering — try again in a moment');
    return;
  }
  const q = String(question ?? '').trim();
  add(userBubble(q || label, attachLabel));
  if (q && view) {
    view.input.value = '';
    grow();
  }
  emo()?.activity?.('thinking', true);
  shownError = '';
  try {
    await run(q);
  } catch (err) {
    // A failed look belongs in the conversation, beside the request it answers.
    if (view && shownError !== (err?.message ?? err)) add(errorBubble(`${title}: ${message(err)}`));
    else if (!view) toast(message(err), { title, error: true });
    shownError = '';
    emo()?.react?.('worried');
  } finally {
    emo()?.activity?.('thinking', false);
  }
}

export function lookAtScreen(question) {
  return look(question, {
    label: 'Look at my screen', attachLabel: 'screenshot', title: 'Look at my screen',
    run: (q) => call('LookAtScreen', q, S.conv),
  });
}

export function lookAtCamera(question) {
  return look(question, {
    label: 'Look at my camera', attachLabel: 'camera frame', title: 'Camera',
    run: async (q) => call('CameraLook', q, S.conv, await seam.camera().captureFrame()),
  });
}

export async function setLive(on) {
  if (!on) return stopLive();
  if (live) return;
  const slot = { timer: 0, cam: null };
  live = slot;
  try {
    slot.cam = await seam.camera().acquireCamera();
  } catch (err) {
    if (live === slot) live = null;
    toast(message(err), { title: 'Live camera', error: true });
    return;
  }
  if (live !== slot) {
    seam.camera().releaseCamera(slot.cam);
    return;
  }
  view?.live.classList.add('rec', 'pulse');
  caption('Live camera on — Ardun is watching', 2500);
  const checkIn = async () => {
    if (S.busy || !view || live !== slot) return;
    try {
      const frame = await seam.camera().grabFrame(slot.cam);
      add(userBubble('Live camera', 'camera frame'));
      await call('CameraLook', LIVE_QUESTION, S.conv, frame);
    } catch (err) {
      stopLive();
      toast(message(err), { title: 'Live camera', error: true });
    }
  };
  checkIn();
  slot.timer = setInterval(checkIn, 8000);
}

export function stopLive(quiet = false) {
  const slot = live;
  if (!slot) return;
  live = null;
  clearInterval(slot.timer);
  if (slot.cam) seam.camera().releaseCamera(slot.cam);
  view?.live.classList.remove('rec', 'pulse');
  if (!quiet) caption('Live camera off', 1500);
}

// ---- brain events

function speakingWanted(source) {
  const s = S.settings ?? {};
  return Boolean(s.voiceEnabled) && S.speaker === 'main' && (source === 'voice' || Boolean(s.speakReplies));
}

function closeStream(st) {
  st.live?.stop?.();
  cancelAnimationFrame(st.frame);
  st.frame = 0;
  if (!st.text) st.box.bubble.textContent = '(stopped)';
  st.box.setMood('idle');
}

function repaint() {
  const st = stream;
  if (!st || st.frame) return;
  st.frame = requestAnimationFrame(() => {
    st.frame = 0;
    st.box.bubble.replaceChildren(markdown(st.text));
    st.box.setMood('speaking');
    if (view && st.bubbleEl.isConnected) scroll(false);
  });
}

export function onBrainEvent(name, p) {
  switch (name) {
    case 'brain:start': return onStart(p ?? {});
    case 'brain:delta':
      if (!stream || p?.messageId !== stream.id) return;
      stream.text += p.text ?? '';
      stream.live?.push?.(p.text ?? '');
      return repaint();
    case 'brain:tool': return onTool(p ?? {});
    case 'brain:route':
      S.route = p ?? null;
      document.dispatchEvent(new CustomEvent('ardun:route'));
      return;
    case 'brain:memory':
      S.memoryUsed = Array.isArray(p) ? p : [];
      return;
    case 'brain:done': return onDone(p ?? {});
    case 'brain:error': return onError(p);
    case 'brain:interrupted':
      caption('Okay, I stopped. Go ahead', 2500);
      stream?.live?.stop?.();
      seam.stopSpeaking();
      return;
    case 'approval:request': return onApproval(p);
    case 'approval:closed':
      S.approvals.delete(p);
      removeCards(p);
      return;
    default:
  }
}

function onStart(p) {
  if (!shownSource(p.source)) return;
  if (p.source === 'voice' && p.conv && S.conv && p.conv !== S.conv) {
    S.conv = p.conv;
    if (view) loadTranscript();
  }
  if (!S.conv) S.conv = p.conv ?? '';
  if (stream) closeStream(stream);
  const box = assistantBubble('thinking');
  box.bubble.appendChild(h('span', { class: 'typing', 'aria-label': 'Thinking' }, h('i'), h('i'), h('i')));
  const asked = view ? [...view.list.querySelectorAll('.msg.user')].pop()?.rawText : '';
  stream = {
    id: p.messageId, conv: p.conv, source: p.source ?? '', text: '', box, bubbleEl: box.el, frame: 0,
    ask: (p.source === 'voice' ? asked : lastAsked || asked) ?? '',
    live: speakingWanted(p.source ?? '') ? seam.createSpeechStream({ followUp: p.source === 'voice' }) : null,
  };
  setBusy(true);
  activeTools.clear();
  paintChips();
  if (view && p.conv === S.conv) {
    const bare = [...view.list.querySelectorAll('.msg.user')].filter((el) => !el.querySelector('.actions')).pop();
    if (bare && p.userMessageId) bare.appendChild(messageActions({ id: p.userMessageId, role: 'user', text: bare.rawText }));
    add(box.el);
  }
}

function onTool(p) {
  if (!stream || (p.messageId && p.messageId !== stream.id)) return;
  const rows = stream.box.steps;
  const mine = [...rows.children].filter((r) => r.dataset.tool === p.tool && r.dataset.status === 'running').pop();
  if (p.status === 'running' || !mine) {
    const row = h('div', { class: 'step', dataset: { tool: p.tool ?? '', status: p.status ?? 'running' } },
      h('span', { class: 'spin' }), h('b', {}, p.tool ?? ''), ' ', h('span', { class: 'muted', dir: 'auto' }, showDirectionControls(argLine(p.args))));
    rows.appendChild(row);
    if (p.status !== 'running') finishRow(row, p);
  } else finishRow(mine, p);
  for (const prefix of chipPrefixes(p.tool)) activeTools.add(prefix);
  paintChips();
  scroll(false);
}

function finishRow(row, p) {
  row.dataset.status = p.status ?? '';
  row.firstChild.className = `dot ${toolDot(p.status)}`;
  const failed = toolDot(p.status) === 'bad';
  row.lastChild.textContent = showDirectionControls(cut(failed ? message(p.output ?? '') : p.output ?? '', 260));
}

function onDone(r) {
  if (isStaleDone(stream, r)) return;
  const st = stream;
  stream = null;
  cancelAnimationFrame(st.frame);
  // The finished reply grows by its tags and actions: a reader at the end keeps seeing them.
  const list = view?.list;
  const atEnd = list ? list.scrollHeight - list.scrollTop - list.clientHeight < 160 : false;
  const text = r.text || st.text || '';
  st.box.bubble.replaceChildren(text ? markdown(text) : r.interrupted ? '(stopped)' : '');
  st.box.setMood(r.interrupted ? 'idle' : 'happy');
  const meta = st.box.meta;
  if (r.route?.provider) meta.appendChild(h('span', { class: 'tag', title: r.route.reason || '' }, `${r.route.provider} · ${r.route.model || 'auto'}`));
  if (r.cached) meta.appendChild(h('span', { class: 'tag' }, 'cached'));
  const tokens = tokenCount(r.usage);
  if (tokens) meta.appendChild(h('span', { class: 'tag' }, `${tokens} tokens`));
  const kinds = Array.isArray(r.memoryUsed) ? r.memoryUsed : S.memoryUsed;
  if (kinds?.length) meta.appendChild(h('span', { class: 'tag' }, 'memory: ' + kinds.join(', ')));
  finishedNotes(st.box, r, st.ask);
  if (text) {
    meta.append(
      h('button', { type: 'button', class: 'tag', onclick: () => seam.speak(text) }, 'Speak'),
      h('button', { type: 'button', class: 'tag', onclick: () => copyText(text) }, 'Copy'));
    replyActions(st.box.col, r.messageId || st.id, text);
  }
  if (r.conv) S.conv = r.conv;
  if (atEnd && list?.isConnected) list.scrollTop = list.scrollHeight;
  setBusy(false);
  if (r.interrupted) st.live?.stop?.();
  else st.live?.finish?.(text);
  if (!r.interrupted) {
    seam.playSound('receive');
    emo()?.activity?.('thinking', false);
    const verdict = stepsVerdict(r.steps);
    if (verdict) emo()?.react?.(verdict);
    else emo()?.hear?.(text, 'assistant');
    if (!st.live && text && speakingWanted(st.source)) seam.speak(text, { followUp: st.source === 'voice' });
  }
  activeTools.clear();
  clearTimeout(chipTimer);
  chipTimer = setTimeout(paintChips, 1500);
  if (view && st.bubbleEl.isConnected) scroll(false);
}

function onError(text) {
  const st = stream;
  stream = null;
  if (st) {
    st.live?.stop?.();
    cancelAnimationFrame(st.frame);
    st.box.bubble.classList.add('bad');
    st.box.bubble.textContent = message(text ?? '');
    // The failure says it all: a notice of the same words would only repeat it.
    for (const old of st.box.notes.querySelectorAll('.reply-note.problem')) {
      if (old.dataset.text === String(text ?? '')) old.remove();
    }
    const again = retryButton(st.ask);
    if (again) st.box.notes.appendChild(again);
    st.box.setMood('dizzy');
    shownError = String(text ?? '');
  }
  setBusy(false);
  seam.playSound('error');
  emo()?.activity?.('thinking', false);
  emo()?.react?.('dizzy');
}

// Shows a model problem of a running request beside the reply it concerns ("brain:notice" with
// its "messageId"); false when that reply is not on the page, so the caller shows it elsewhere.
export function onNotice(n) {
  if (!n?.text || !n.messageId || !stream || stream.id !== n.messageId) return false;
  const box = stream.box;
  if (![...box.notes.children].some((el) => el.dataset.text === n.text)) note(box.notes, 'problem', n.text);
  if (!view || !stream.bubbleEl.isConnected) return false;
  scroll(false);
  return true;
}

export async function copyText(text) {
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const ta = h('textarea', { style: { position: 'fixed', left: '-9999px', top: '0' } }, text);
    document.body.appendChild(ta);
    ta.select();
    try {
      document.execCommand('copy');
    } catch {
      // the toast below still tells what was meant; nothing more to do
    }
    ta.remove();
  }
  toast('Copied');
}

// ---- approvals

function onApproval(req) {
  if (!req?.id) return;
  S.approvals.set(req.id, req);
  seam.playSound('approval');
  emo()?.react?.('worried', 7000);
  if (view) add(approvalCard(req));
  else toast(`${req.tool}: ${req.summary}`, { title: 'Approval needed — open Chat', ms: 10000 });
  if (S.settings?.voiceEnabled && S.speaker === 'main' && stream?.source === 'voice') seam.speak('I need your approval for ' + req.summary);
}

function removeCards(id) {
  if (!view) return;
  for (const c of view.list.querySelectorAll('.approval')) if (c.dataset.id === id) c.remove();
}

function approvalCard(req) {
  const answer = async (decision) => {
    try {
      await call('ResolveApproval', req.id, decision);
    } catch (err) {
      toast(message(err), { error: true });
    }
    S.approvals.delete(req.id);
    removeCards(req.id);
    seam.playSound(decision === 'deny' ? 'error' : 'success');
  };
  return h('div', { class: 'approval', dataset: { id: req.id } },
    h('div', { class: 'approval-head' }, icon('shield'), h('b', {}, 'Approval needed · ', req.tool ?? ''),
      h('span', { class: `tag risk-${req.risk ?? ''}` }, `${req.risk ?? ''} risk`)),
    h('p', {}, req.summary ?? ''),
    req.target ? h('pre', { class: 'target selectable', dir: 'ltr' }, showDirectionControls(req.target)) : null,
    h('div', { class: 'approval-actions' },
      h('button', { type: 'button', class: 'btn primary', onclick: () => answer('once') }, 'Allow once'),
      h('button', { type: 'button', class: 'btn', onclick: () => answer('always') }, req.folder ? 'Always for this folder' : 'Always allow'),
      h('button', { type: 'button', class: 'btn danger', onclick: () => answer('deny') }, 'Deny')));
}

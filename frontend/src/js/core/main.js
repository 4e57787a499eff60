// The main page: boot (splash, connection, start record), the lock screen or setup wizard or the
// application frame (title bar, mode bar, sidebar, page area, right panel), navigation, the
// back-end event table, page-wide keys, the floating character and the remote-sharing banner.
// Calls: Init, WidgetState, OpenExternal, BeesList, BriselStats, CloudStatus, Lock, Stop,
// RemoteRespond, RemoteStop, InstallUpdate, ReportError, VoiceListenOnce, VoiceCommand,
// VoiceHold, and the settings patch.
// Events: the whole catalogue of back-end events (table below); page-internal "ardun:go",
// "ardun:look"; announces "ardun:brisel", "ardun:bee", "ardun:hub", "ardun:widget",
// "ardun:automation", "ardun:connectors", "ardun:voice".

import { connect, win } from './bridge.js';
import { S, call, on, applySettings, patchSettings, modeUI, MODE_UI, assistantName, ardunOpts } from './state.js';
import { h, icon, toast, modal, setLinkOpener, mount, safeSrc } from '../kit/dom.js';
import { PAGES, loadPage, loadedPage } from './pages.js';
import { shell } from '../kit/pagekit.js';
import { NAV, eventToast, toastRepeats, modeNote, remoteQuestion, resolvePage, routePill, errorReporter } from './main_logic.js';
import * as chat from '../pages/chat/chat.js';
import { renderRightPanel } from '../pages/chat/chat_more.js';
import { showLock, showWizard } from './gate.js';
import * as seam from './seams.js';
import * as ardun from '../kit/ardun.js';
import * as emotion from './emotion.js';
import * as sound from './sound.js';
import * as palette from '../pages/palette/palette.js';

seam.plug({ ardun, emotion, sound });
seam.plug({ palette });

// The provider cards (settings page and setup wizard).
import * as providers from '../pages/providers/providers.js';
seam.plug({ providers });

// The page speech output and push-to-talk.
import * as voice from './speech.js';
import * as ptt from './ptt.js';
seam.plug({ voice, ptt });

// The shared webcam and finger drag (whose hand model loads only when tracking starts).
import * as camera from './camera.js';
import * as fingerdrag from './fingerdrag.js';
import { message } from '../kit/words.js';
seam.plug({ camera, fingerdrag });
voice.hooks({
  onStart: () => S.emotion?.activity?.('speaking', true),
  onEnd: () => S.emotion?.activity?.('speaking', false),
  onLevel: (v) => {
    S.ardun?.pulse?.(v);
    S.floatArdun?.pulse?.(v);
  },
  onError: (m) => toast(m, { title: 'Voice output — using the system voice', error: true }),
});

const $ = (id) => document.getElementById(id);
const announce = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail }));
const emo = () => S.emotion;

let cleanup = null;
let shown = 0; // counts navigations, so a page whose modules arrive late mounts only if still wanted
let framed = false;
let splashChar = null;
let banner = null;
let listening = false;

// ---- navigation and chrome

export function go(page, force = false) {
  if (page === 'personalise') {
    S.settingsTab = 'appearance';
    return go('settings', true);
  }
  const id = resolvePage(page, PAGES);
  if (!framed || (id === S.page && !force)) return;
  S.page = id;
  if (id === 'hub') S.hubUnread = 0;
  try {
    cleanup?.();
  } catch {
    // a page's clean-up failing must not keep the next page away
  }
  cleanup = null;
  const main = $('main');
  const right = $('right');
  main.replaceChildren();
  right.hidden = id !== 'chat';
  const visit = ++shown;
  if (id === 'chat') {
    cleanup = chat.renderChat(main);
    renderRightPanel(right);
  } else if (loadedPage(id)) {
    mountPage(loadedPage(id), main);
  } else {
    loadPage(id).then((page) => {
      if (visit !== shown) return;
      mountPage(page, main);
      placeFloat();
    }, (err) => {
      if (visit !== shown) return;
      main.replaceChildren();
      const { page, body } = shell(main, 'This page could not be opened',
        'Try again. If it keeps failing, restart Ardun AI.',
        [h('button', { type: 'button', class: 'btn primary', onclick: () => go(id, true) }, 'Try again')]);
      page.setAttribute('role', 'alert');
      body.append(h('p', { class: 'muted' }, `Details: ${message(err)}`));
    });
  }
  paintModeNote();
  paintSidebar();
  placeFloat();
}

function mountPage(page, main) {
  const result = page(main, { go, refreshChrome });
  if (typeof result === 'function') cleanup = result;
}

export function refreshChrome() {
  if (!framed) return;
  paintTitle();
  paintModeBar();
  paintSidebar();
  if (!$('right').hidden) renderRightPanel($('right'));
  paintModeNote();
  placeFloat();
}

function modeRow() {
  const id = modeUI().id;
  const fromInit = (S.init?.modes ?? []).find((m) => m.id === id);
  const ui = MODE_UI[id];
  return { ...ui, label: fromInit?.label ?? id.charAt(0).toUpperCase() + id.slice(1), description: fromInit?.description ?? ui.hint };
}

function setMode(id) {
  patchSettings({ mode: id }).then(() => {
    const m = (S.init?.modes ?? []).find((x) => x.id === id);
    toast(m?.description ?? MODE_UI[id]?.hint ?? '', { title: `${m?.label ?? id} mode` });
  }, () => {});
}

function paintTitle() {
  const tb = $('tb');
  const current = modeUI().id;
  const pill = routePill(S.route, S.settings);
  mount(tb,
    h('div', { class: 'win-btns' },
      h('button', { type: 'button', class: 'wb close', 'aria-label': 'Close', onclick: closeWindow }),
      h('button', { type: 'button', class: 'wb min', 'aria-label': 'Minimise', onclick: () => win.minimise() }),
      h('button', { type: 'button', class: 'wb max', 'aria-label': 'Maximise or restore', onclick: () => win.toggleMaximise() })),
    h('div', { class: 'brand' }, 'Ardun'),
    h('div', { class: 'modes', role: 'radiogroup', 'aria-label': 'Assistant mode' }, (S.init?.modes ?? []).map((m) =>
      h('button', { type: 'button', role: 'radio', 'aria-checked': String(m.id === current), class: m.id === current ? 'on' : '', title: m.description ?? '',
        onclick: () => setMode(m.id) }, m.label ?? m.id))),
    h('div', { class: 'tb-right' },
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Command palette (Ctrl+Shift+P)', title: 'Command palette (Ctrl+Shift+P)', onclick: openPalette }, icon('search')),
      h('button', { type: 'button', class: 'pill', title: pill.tip, onclick: () => {
        S.settingsTab = 'models';
        go('settings', true);
      } }, pill.text),
      S.init?.hasPin ? h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Lock (Ctrl+L)', title: 'Lock (Ctrl+L)', onclick: () => call('Lock').catch((e) => toast(message(e), { error: true })) }, icon('lock')) : null));
}

function paintModeBar() {
  const m = modeRow();
  mount($('modebar-slot'), h('div', { class: 'modebar', style: { '--mode': m.color } },
    h('span', { class: 'mode-dot' }), h('b', {}, m.label), h('span', { class: 'tag' }, m.tag), h('span', { class: 'muted', title: m.description }, m.description),
    m.canMutate ? null : h('button', { type: 'button', class: 'btn small', onclick: () => patchSettings({ mode: 'act' }).then(() =>
      toast('Act mode on — Ardun can now work on this page.', { title: 'Mode changed' }), () => {}) }, 'Allow actions')));
}

function paintModeNote() {
  const main = $('main');
  if (!main) return;
  main.querySelector(':scope > .mode-note')?.remove();
  const m = modeRow();
  const text = modeNote(S.page, m);
  if (!text) return;
  main.prepend(h('div', { class: 'mode-note' }, h('span', {}, text),
    h('button', { type: 'button', class: 'btn small', onclick: () => patchSettings({ mode: 'act' }).catch(() => {}) }, 'Switch to Act')));
}

function paintSidebar() {
  const sb = $('sb');
  if (!sb) return;
  const running = (S.bees ?? []).filter((b) => b.status === 'running').length;
  const badge = (id) => {
    const n = id === 'bees' ? running : id === 'hub' ? S.hubUnread : 0;
    return n ? h('span', { class: 'badge' }, String(n)) : null;
  };
  const user = S.init?.user;
  const cloud = S.cloud?.user ?? {};
  // A source the filter refuses would make an empty image; the placeholder shows instead.
  const avatar = safeSrc(String(cloud.avatar ?? '')) || safeSrc(String(user?.picture ?? ''));
  mount(sb, h('nav', { class: 'nav' }, NAV.map(([head, items]) => [
    h('div', { class: 'nav-head' }, head),
    items.map(([id, label, ic]) => {
      const there = id === 'chat' || Object.hasOwn(PAGES, id);
      return h('button', {
        type: 'button', class: `nav-item${S.page === id ? ' on' : ''}${there ? '' : ' na'}`,
        disabled: !there, title: there ? label : `${label} — not available in this version yet`,
        'aria-current': S.page === id ? 'page' : false, onclick: () => go(id),
      }, icon(ic), h('span', {}, label), badge(id));
    }),
  ])),
  h('button', { type: 'button', class: 'account', disabled: !Object.hasOwn(PAGES, 'settings'), title: 'Account', onclick: () => {
    S.settingsTab = 'account';
    go('settings', true);
  } }, avatar ? h('img', { class: 'avatar', src: avatar, alt: '' }) : h('span', { class: 'avatar blank' }, icon('user', 16)),
  h('span', { class: 'who' }, h('b', {}, S.settings?.userName || cloud.name || user?.name || 'You'),
    h('small', { class: 'muted' }, S.cloud?.user || user ? 'Signed in' : 'Sign in to sync'))));
}

function openPalette() {
  try {
    seam.palette().openPalette({ go });
  } catch (err) {
    toast(message(err));
  }
}

function closeWindow() {
  seam.stopSpeaking();
  seam.playSound('shutdown');
  emo()?.react?.('sleeping', 60000);
  setTimeout(() => win.quit(), 650);
}

// ---- floating character (drawn only when the character module is present)

let float = null; // {canvas, char}

function placeFloat() {
  const loc = S.settings?.characterLocation;
  const wanted = framed && (loc === 'corner' || loc === 'floating') && seam.has('ardun');
  if (!wanted) {
    float?.char?.destroy?.();
    float?.canvas.remove();
    float = null;
    S.floatArdun = null;
    return;
  }
  const size = Math.round(110 * (Number(S.settings?.characterSize) || 1));
  if (!float) {
    const canvas = h('canvas', { class: 'float-ardun', width: size, height: size, ondblclick: () => go('chat') });
    document.body.appendChild(canvas);
    float = { canvas, char: seam.character(canvas, { ...ardunOpts(S.settings, size), mood: S.mood }) };
    S.floatArdun = float.char;
    canvas.style.left = window.innerWidth - 180 + 'px';
    canvas.style.top = '90px';
    dragFloat(canvas);
  }
  float.canvas.classList.toggle('corner', loc === 'corner');
  float.char?.set?.({ ...ardunOpts(S.settings, size) });
}

function dragFloat(canvas) {
  let from = null;
  canvas.addEventListener('pointerdown', (e) => {
    if (S.settings?.characterLocation !== 'floating') return;
    from = { x: e.clientX - canvas.offsetLeft, y: e.clientY - canvas.offsetTop };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!from || S.settings?.characterLocation !== 'floating') {
      from = null;
      return;
    }
    const clamp = (v, max) => Math.max(0, Math.min(max, v));
    canvas.style.left = clamp(e.clientX - from.x, window.innerWidth - 60) + 'px';
    canvas.style.top = clamp(e.clientY - from.y, window.innerHeight - 60) + 'px';
  });
  canvas.addEventListener('pointerup', () => (from = null));
}

// ---- remote banner

function showBanner(p) {
  hideBanner();
  const who = p?.by || p?.name || 'your device';
  banner = h('div', { class: 'remote-banner' }, h('span', {}, `Screen shared with ${who}${p?.viewOnly ? ' (view only)' : ''}`),
    h('button', { type: 'button', class: 'btn small danger', onclick: () => {
      call('RemoteStop').catch((e) => toast(message(e), { error: true }));
      hideBanner();
    } }, 'Stop'));
  document.body.appendChild(banner);
}

function hideBanner() {
  banner?.remove();
  banner = null;
}

// ---- the event table

const repeatedToast = toastRepeats();

function showToast(t) {
  if (!t || repeatedToast(t, Date.now())) return;
  if (t.sound) seam.playSound(t.sound);
  let action;
  if (t.action?.page) action = { label: t.action.label, run: () => {
    if (t.action.tab) S.settingsTab = t.action.tab;
    go(t.action.page, true);
  } };
  else if (t.action?.method) action = { label: t.action.label, run: () => call(t.action.method).catch((e) => toast(message(e), { error: true })) };
  toast(t.text, { title: t.title, error: t.error, ms: t.ms, action });
}

const tableToast = (name, p) => showToast(eventToast(name, p, { assistant: assistantName(), page: S.page }));

async function isolatedListen(forced) {
  if (listening) return;
  const keys = S.init?.searchKeys ?? {};
  const can = seam.has('ptt') && (S.settings?.voiceIsolation || forced) && (keys.openaiVoice || keys.groqVoice);
  if (!can) {
    if (!forced) return;
    try {
      const text = await call('VoiceListenOnce');
      if (text && String(text).trim()) await call('VoiceCommand', text);
    } catch (err) {
      toast(message(err), { title: 'Voice', error: true });
    }
    return;
  }
  listening = true;
  try {
    await call('VoiceHold', 14000);
    emo()?.listen?.(true, 12000);
    const text = await seam.ptt().recordAndTranscribe(12000);
    if (text && text.trim()) await call('VoiceCommand', text);
  } catch (err) {
    const m = message(err);
    if (!/no speech|aborted/i.test(m)) toast(m, { title: 'Voice', error: true });
  } finally {
    call('VoiceHold', 0).catch(() => {});
    emo()?.listen?.(false);
    listening = false;
  }
}

function openChatThen(fn) {
  if (S.page === 'chat') return fn();
  go('chat');
  setTimeout(fn, 60);
}

export function lookAtScreen() {
  openChatThen(() => chat.lookAtScreen(''));
}

const BRAIN = ['brain:start', 'brain:delta', 'brain:tool', 'brain:route', 'brain:memory', 'brain:done', 'brain:error', 'brain:interrupted', 'approval:request', 'approval:closed'];

function subscribe() {
  for (const name of BRAIN) on(name, (p) => {
    chat.onBrainEvent(name, p);
    if (name === 'brain:route' && framed) paintTitle();
  });
  on('brain:done', () => {
    if (!S.init?.dev) return;
    setTimeout(() => call('BriselStats').then((st) => {
      S.brisel = st;
      announce('ardun:brisel');
    }, () => {}), 400);
  });
  on('brain:mood', (m) => chat.setMood(m));
  on('settings', (s) => {
    applySettings(s);
    refreshChrome();
  });
  on('locked', (locked) => {
    if (!locked) return;
    seam.stopSpeaking();
    framed = false;
    try {
      cleanup?.();
    } catch {
      // the frame is going away either way
    }
    cleanup = null;
    placeFloat();
    showLock($('root'), start);
  });
  on('bee', (b) => {
    if (!b?.id) return;
    const list = (S.bees ?? []).filter((x) => x.id !== b.id);
    const at = (S.bees ?? []).findIndex((x) => x.id === b.id);
    if (b.status !== 'removed') at === -1 ? list.push(b) : list.splice(at, 0, b);
    S.bees = list;
    refreshChrome();
    announce('ardun:bee');
  });
  on('brisel', (st) => {
    S.brisel = st;
    announce('ardun:brisel');
  });
  on('hub:message', (m) => {
    if (m?.dir === 'in' && S.page !== 'hub') {
      S.hubUnread++;
      paintSidebar();
    }
    tableToast('hub:message', m);
    announce('ardun:hub');
  });
  on('reminder', (r) => {
    tableToast('reminder', r);
    emo()?.react?.('surprised');
    if (S.settings?.voiceEnabled && S.speaker === 'main') seam.speak('Reminder: ' + (r?.text ?? ''));
  });
  on('widget:state', (w) => {
    S.speaker = w?.speaker || 'main';
    announce('ardun:widget');
  });
  on('notify', (n) => tableToast('notify', n));
  on('proactive', (p) => {
    tableToast('proactive', p);
    if (p?.speak && S.settings?.voiceEnabled && S.settings?.speakReplies && S.speaker === 'main') seam.speak(p.text);
  });
  on('automation:run', (r) => {
    announce('ardun:automation');
    tableToast('automation:run', r);
  });
  on('connectors', () => announce('ardun:connectors'));
  on('voice', onVoice);
  on('voice:level', (level) => {
    if (S.mood !== 'listening') return;
    const v = Math.min(1, (Number(level) || 0) * 1.4);
    S.ardun?.pulse?.(v);
    S.floatArdun?.pulse?.(v);
  });
  on('brain:notice', (n) => {
    // A model problem of the reply on the chat page is shown beside that reply.
    if (!chat.onNotice(n)) tableToast('brain:notice', n);
  });
  on('hotkey', (k) => {
    if (k?.action === 'talk') {
      seam.stopSpeaking();
      if (S.page !== 'chat' && S.page !== 'voice') go('chat');
      isolatedListen(true);
    } else if (k?.action === 'look') lookAtScreen();
    else if (k?.action === 'stop') {
      seam.stopSpeaking();
      call('Stop').catch(() => {});
    }
  });
  on('remote:request', async (p) => {
    seam.playSound('notify');
    win.show();
    const q = remoteQuestion(p, S.settings);
    const answer = await modal('Allow screen sharing?', h('div', {}, h('p', {}, q.text), h('p', { class: 'muted small' }, q.note)),
      [{ label: 'Deny', value: false }, { label: 'Allow', kind: 'primary', value: true }]);
    call('RemoteRespond', p?.id, answer === true).catch((e) => toast(message(e), { error: true }));
  });
  on('remote:active', (p) => showBanner(p));
  on('remote:ended', (p) => {
    hideBanner();
    tableToast('remote:ended', p);
  });
  on('update:available', (p) => tableToast('update:available', p));
  on('update:ready', (p) => tableToast('update:ready', p));
  on('cloud:changed', () => call('CloudStatus').then((c) => {
    S.cloud = c;
    refreshChrome();
  }, () => {}));
  on('create:done', (p) => tableToast('create:done', p));
  on('focus:state', (f) => emo()?.activity?.('thinking', f?.status === 'running'));
  on('focus:done', (f) => {
    emo()?.activity?.('thinking', false);
    if (f?.mode === 'focus') emo()?.react?.('happy', 5000);
  });
  on('app:closing', () => {
    seam.stopSpeaking();
    seam.playSound('shutdown');
    emo()?.react?.('sleeping', 60000);
  });
}

function onVoice(ev) {
  announce('ardun:voice', ev);
  switch (ev?.type) {
    case 'wake':
      seam.stopSpeaking();
      seam.playSound('wake');
      emo()?.listen?.(true, 9000);
      if (!ev.hasCommand) isolatedListen(false);
      break;
    case 'command':
      emo()?.listen?.(false);
      emo()?.poke?.();
      seam.stopSpeaking();
      if (S.page !== 'chat' && S.page !== 'voice') go('chat');
      break;
    case 'interrupt':
      emo()?.react?.('surprised', 1200);
      emo()?.listen?.(true, 10000);
      if (S.speaker === 'main') {
        if (ev.text) seam.stopSpeaking();
        else seam.speak('', { ack: true });
      }
      break;
    case 'cancel':
      seam.stopSpeaking();
      call('Stop').catch(() => {});
      emo()?.listen?.(false);
      break;
    case 'followup': {
      const sec = Number(ev.text);
      const ms = (Number.isFinite(sec) && ev.text !== '' ? sec : 8) * 1000;
      emo()?.listen?.(ms > 0, ms);
      break;
    }
    case 'error':
      toast(ev.text ?? '', { title: 'Voice', error: true });
      emo()?.react?.('worried');
      break;
    default:
  }
}

// Made when the module loads, before boot: a voice command may ask for the camera at any time.
on('camera', (p) => {
  const changed = S.page !== 'chat';
  if (changed) go('chat');
  setTimeout(() => {
    if (p?.kind === 'live') chat.setLive(Boolean(p.on));
    else chat.lookAtCamera(p?.text ?? '');
  }, changed ? 60 : 0);
});
on('fingerdrag', async (p) => {
  try {
    const fd = seam.fingerDrag();
    if (p?.on) {
      if (!fd.active?.()) {
        await patchSettings({ fingerDrag: true }, false);
        await fd.startFingerDrag();
      }
    } else {
      const was = S.settings?.fingerDrag;
      await fd.stopFingerDrag();
      if (was) await patchSettings({ fingerDrag: false });
    }
  } catch (err) {
    toast(message(err), { title: 'Finger drag', error: true });
  }
});

// ---- page-wide keys, pointer and error reports

function installHandlers() {
  // A request for a Settings tab opens it even from the Settings page itself.
  document.addEventListener('ardun:go', (e) => {
    const id = String(/** @type {CustomEvent} */ (e).detail ?? '');
    go(id, id === 'settings' && Boolean(S.settingsTab));
  });
  document.addEventListener('ardun:look', () => lookAtScreen());
  document.addEventListener('ardun:route', () => framed && paintTitle());
  let lastNudge = 0;
  const nudge = () => {
    const now = Date.now();
    if (now - lastNudge < 1500) return;
    lastNudge = now;
    emo()?.poke?.();
  };
  for (const t of ['pointerdown', 'keydown', 'wheel']) document.addEventListener(t, nudge, { passive: true });
  document.addEventListener('keydown', (e) => {
    if (!framed) return;
    const mod = e.ctrlKey || e.metaKey;
    const k = e.key.toLowerCase();
    if (mod && k === 'l' && S.init?.hasPin) {
      e.preventDefault();
      call('Lock').catch(() => {});
    } else if (mod && k === 'k' && !e.altKey && !e.shiftKey) {
      e.preventDefault();
      chat.newChat();
      go('chat');
    } else if (mod && e.shiftKey && !e.altKey && k === 'p') {
      e.preventDefault();
      openPalette();
    } else if (mod && e.key === ',' && !e.altKey && !e.shiftKey) {
      e.preventDefault();
      go('settings');
    } else if (e.key === 'Escape') {
      seam.stopSpeaking();
      if (S.busy) call('Stop').catch(() => {});
    }
  });
  document.addEventListener('contextmenu', (e) => {
    if (!/** @type {Element} */ (e.target).closest?.('input, textarea, .selectable, .bubble')) e.preventDefault();
  });
  const report = errorReporter((text) => call('ReportError', text));
  window.addEventListener('error', (e) => report(`${e.message} ${e.filename}:${e.lineno}`));
  window.addEventListener('unhandledrejection', (e) => report('unhandled: ' + message(e.reason)));
}

// ---- boot and start

function splashText(text) {
  const boot = $('boot');
  boot.hidden = false;
  boot.lastElementChild.textContent = text;
}

async function start() {
  const init = await call('Init');
  S.init = init;
  if (!S.emotion) S.emotion = seam.createEmotion((m) => chat.applyMood(m));
  applySettings(init.settings);
  call('WidgetState').then((w) => (S.speaker = w?.speaker || 'main'), () => {});
  if (init.platform === 'darwin') document.documentElement.classList.add('is-mac');
  $('boot').hidden = true;
  splashChar?.destroy?.();
  splashChar = null;
  const root = $('root');
  framed = false;
  if (init.locked) return showLock(root, start);
  if (!init.settings?.setupDone) return showWizard(root, start);
  S.approvals = new Map((init.approvals ?? []).map((a) => [a.id, a]));
  drawFrame(root);
  seam.playSound('startup');
  if (init.restored) toast('Your backup was restored successfully.', { title: 'Restore complete' });
  emo()?.poke?.();
  if (init.settings?.fingerDrag) {
    try {
      await seam.fingerDrag().startFingerDrag();
    } catch (err) {
      toast(message(err), { title: 'Finger drag', error: true });
    }
  }
}

function drawFrame(root) {
  mount(root, h('header', { id: 'tb', class: 'titlebar drag' }), h('div', { id: 'modebar-slot' }),
    h('div', { class: 'body' }, h('aside', { id: 'sb', class: 'sidebar' }), h('main', { id: 'main' }), h('aside', { id: 'right', class: 'right' })));
  root.hidden = false;
  framed = true;
  paintTitle();
  paintModeBar();
  call('BeesList').then((b) => {
    S.bees = b;
    refreshChrome();
  }, () => {});
  if (S.init?.dev) call('BriselStats').then((st) => {
    S.brisel = st;
    announce('ardun:brisel');
  }, () => {});
  call('CloudStatus').then((c) => {
    S.cloud = c;
    if (c?.remoteActive) showBanner({ by: c.remoteBy, viewOnly: c.remoteViewOnly });
    paintSidebar();
  }, () => {});
  go(S.page, true);
  placeFloat();
}

async function boot() {
  splashChar = seam.character($('boot-ardun'), { ...ardunOpts(null, 200), mood: 'happy', track: true });
  try {
    await connect();
  } catch (err) {
    splashText('Could not reach the Ardun core: ' + message(err));
    splashChar?.setMood?.('dizzy');
    return;
  }
  setLinkOpener((url) => call('OpenExternal', url).catch((e) => toast(message(e), { error: true })));
  subscribe();
  installHandlers();
  try {
    await start();
  } catch (err) {
    splashText('Ardun could not start: ' + message(err));
  }
}

boot();

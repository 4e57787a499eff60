// Three small tabs of the Settings page: General (names, language, agent mode, start-up and
// notification switches, reply style), Floating widget (whether and when it shows, its look,
// its status) and Sounds (interface sounds, music, volume, notifications). Every control saves
// its own change at once through the quiet settings patch; a refused patch shows the back end's
// words as an error toast (the patch does that) and the control shows the stored value again.
// Calls: UpdateSettings (through the patch), WidgetState, WidgetRestart.
// Events: the page-internal "ardun:widget" (the widget's state changed).

import { S, call, patchSettings, assistantName } from '../../core/state.js';
import { h, toast, switchEl, seg, select } from '../../kit/dom.js';
import { listen } from '../../kit/pagekit.js';
import { row, card, slider, pct } from './settings_kit.js';
import { LANGS, styleBlurb } from './settings_logic.js';
import { playSound } from '../../core/seams.js';
import { message } from '../../kit/words.js';

const st = () => S.settings ?? {};

// The platform's name as the user knows it.
export function osName(platform = S.init?.platform) {
  if (platform === 'darwin') return 'macOS';
  if (platform === 'linux') return 'Linux';
  return 'Windows';
}

// Saves one setting quietly; true when the back end took it.
async function save(patch, after) {
  try {
    await patchSettings(patch);
  } catch {
    return false; // the patch has shown the refusal
  }
  after?.();
  return true;
}

// A switch bound to a boolean setting: a refused change puts the switch back.
function toggle(key, label, after, fallback = false) {
  const value = st()[key] ?? fallback;
  const el = switchEl(value, async (on) => {
    if (!(await save({ [key]: on }, after))) el.replaceWith(toggle(key, label, after, fallback));
  }, label);
  return el;
}

// ---- General

export function generalTab(el, ctx = {}) {
  const chrome = () => ctx.refreshChrome?.();
  const s = st();
  const userName = h('input', {
    type: 'text', maxlength: 40, value: s.userName ?? '', placeholder: 'What should I call you?', 'aria-label': 'Your name',
    onchange: () => save({ userName: userName.value.trim() }, chrome),
  });
  const botName = h('input', {
    type: 'text', maxlength: 24, value: s.assistantName || 'Ardun', 'aria-label': 'Assistant name',
    onchange: () => {
      const name = botName.value.trim() || 'Ardun';
      save({ assistantName: name }, () => {
        chrome();
        const saved = st().assistantName || name;
        botName.value = saved;
        toast('Wake words updated — say “hey ' + saved.toLowerCase() + '”');
      });
    },
  });
  const modes = S.init?.modes ?? [];
  const styles = S.init?.styles ?? [];
  const styleButtons = styles.map((x) => {
    const btn = h('button', {
      type: 'button', class: x.id === s.style ? 'style-btn on' : 'style-btn',
      onclick: () => {
        // The button is held before the save: the click event names nothing after the wait.
        const clicked = btn;
        save({ style: x.id }, () => {
          for (const b of clicked.parentNode?.children ?? []) b.classList.toggle('on', b === clicked);
          chrome();
        });
      },
    }, h('b', {}, x.label ?? x.id), h('small', { class: 'muted' }, styleBlurb(x.prompt)));
    return btn;
  });
  el.append(
    card('Names & language',
      row('Your name', '', userName),
      row('Assistant name', 'Also changes the wake word', botName),
      row('Language', 'Used for replies and speech recognition',
        select(LANGS, s.language || 'en', (v) => save({ language: v }, chrome), { 'aria-label': 'Language' }))),
    card('Agent mode',
      h('p', { class: 'muted' }, 'Auto and Act run tools for you (risky ones still ask). Safe asks before every medium-risk action. Ask only reads; Plan never runs tools.'),
      seg(modes.map((m) => [m.id, m.label ?? m.id]), s.mode, (id) => save({ mode: id }, chrome))),
    card('Startup',
      row('Start with ' + osName(), 'Opens minimised at sign-in so the wake word, widget and Zizo-Riri keep running', toggle('startWithOS', 'Start with ' + osName(), chrome)),
      row('Desktop notifications', 'Reminders, approvals and Rero-Dod results', toggle('notifications', 'Desktop notifications', chrome)),
      row('Proactive suggestions', 'Reminders and gentle nudges', toggle('proactive', 'Proactive suggestions', chrome)),
      row('Daily briefing', 'A morning summary of reminders, chats and backups after 7am (needs suggestions on)', toggle('dailyBriefing', 'Daily briefing', chrome))),
    card('Talk style', h('div', { class: 'style-grid' }, styleButtons)));
}

// ---- Floating widget

/** @param {ArdunWidgetStatus | null} w */
function widgetStatus(w) {
  if (!w?.available) return 'desktop app only';
  if (w.running && w.widgetVisible) return 'on screen';
  if (w.running) return 'ready (hidden)';
  return 'off';
}

export function widgetTab(el, R) {
  const tag = h('span', { class: 'tag dim' }, '…');
  const refresh = () => call('WidgetState').then((w) => {
    tag.textContent = widgetStatus(w);
    tag.classList.toggle('dim', !w?.running);
  }, () => {
    tag.textContent = widgetStatus(null);
    tag.classList.add('dim');
  });
  refresh();
  const stop = listen('ardun:widget', refresh);
  const s = st();
  const actions = S.init?.widget !== false;
  el.append(
    card(['Floating Ardun ', tag],
      h('p', { class: 'muted' }, 'A small ' + assistantName() + ' that floats above all your windows. Drag it anywhere. Click to chat, talk or use quick actions; double-click to open Ardun.'),
      row('Show the floating widget', 'Turn the widget on or off', toggle('widgetEnabled', 'Show the floating widget', null, true)),
      row('When to show it', 'By default it hides while the main window is open',
        select([['minimized', 'When Ardun is minimised'], ['always', 'Always'], ['never', 'Never']], s.widgetShow || 'minimized',
          (v) => save({ widgetShow: v }), { 'aria-label': 'When to show it' })),
      row('Speech bubbles', 'Show the latest reply and reminders next to the widget', toggle('widgetBubbles', 'Speech bubbles', null, true)),
      actions ? h('div', { class: 'row' },
        h('button', { type: 'button', class: 'btn', onclick: () => save({ widgetPlaced: false }, () => toast('Widget moved back to the corner')) }, 'Reset position'),
        h('button', { type: 'button', class: 'btn', onclick: () => call('WidgetRestart').then(() => {
          toast('Widget restarted');
          refresh();
        }, (e) => toast(message(e), { error: true })) }, 'Restart widget')) : null),
    card('Look',
      slider('Size', { min: 0.7, max: 1.5, step: 0.05, value: s.widgetSize ?? 1, format: pct, save: (v) => save({ widgetSize: v }) }),
      slider('Opacity', { min: 0.4, max: 1, step: 0.05, value: s.widgetOpacity ?? 1, format: pct, save: (v) => save({ widgetOpacity: v }) }),
      h('p', { class: 'muted small' }, 'The widget uses the same character, colours and theme as the app.')));
  void R;
  return stop;
}

// ---- Sounds

const SOUND_NAMES = ['click', 'send', 'receive', 'wake', 'success', 'error', 'notify', 'approval'];

export function soundsTab(el) {
  const s = st();
  el.append(
    card('Sounds',
      row('Interface sounds', 'Clicks, sends, wake chime', toggle('sounds', 'Interface sounds')),
      row('Background music', 'Gentle ambient loop', toggle('bgm', 'Background music')),
      slider('Volume', { min: 0, max: 1, step: 0.05, value: s.volume ?? 0.6, format: pct, save: (v) => save({ volume: v }, () => playSound('click')) }),
      h('div', { class: 'chips sound-chips' }, SOUND_NAMES.map((n) =>
        h('button', { type: 'button', class: 'chip', onclick: () => playSound(n) }, n)))),
    card('Notifications',
      row('Desktop notifications', 'Shown even when Ardun is minimised', toggle('notifications', 'Desktop notifications')),
      row('Speak reminders', 'Read reminders aloud when they fire', toggle('voiceEnabled', 'Speak reminders'))));
}

// The two full-window screens shown before the application frame: the lock screen and the
// first-run setup wizard. Both replace the application root and end by running the start
// sequence again (the `restart` function handed in by the main page).
// Calls: Unlock, ChooseFolder, CompleteSetup.
// Events: none.

import { win } from './bridge.js';
import { S, call, applySettings, applyTheme, ardunOpts, THEMES, THEME_SWATCHES } from './state.js';
import { h, icon, toast, switchEl, focusSoon } from '../kit/dom.js';
import { wizardNames } from './main_logic.js';
import * as seam from './seams.js';
import { message } from '../kit/words.js';

// The frame's window buttons, so the screen can be closed without the keyboard.
function windowButtons() {
  return h('div', { class: 'win-btns gate-btns no-drag' },
    h('button', { type: 'button', class: 'wb close', 'aria-label': 'Close', title: 'Close', onclick: () => {
      seam.stopSpeaking();
      win.quit();
    } }),
    h('button', { type: 'button', class: 'wb min', 'aria-label': 'Minimise', title: 'Minimise', onclick: () => win.minimise() }),
    h('button', { type: 'button', class: 'wb max', 'aria-label': 'Maximise or restore', title: 'Maximise or restore', onclick: () => win.toggleMaximise() }));
}

function screen(root, card) {
  root.replaceChildren(h('div', { class: 'gate drag' }, windowButtons(), h('main', { class: 'gate-card no-drag' }, card)));
  root.hidden = false;
}

function discard(char) {
  char?.destroy?.();
}

export function showLock(root, restart) {
  const canvas = h('canvas', { class: 'gate-ardun', width: 150, height: 150 });
  const char = seam.character(canvas, { ...ardunOpts(S.settings, 150), mood: 'sleeping' });
  const err = h('div', { class: 'gate-error', role: 'alert' });
  let moodTimer = 0;
  const setMood = (m) => char?.setMood?.(m);
  const unlock = async () => {
    try {
      await call('Unlock', pin.value);
    } catch (e) {
      err.textContent = message(e);
      pin.value = '';
      setMood('annoyed');
      seam.playSound('error');
      clearTimeout(moodTimer);
      moodTimer = setTimeout(() => setMood('sleeping'), 1500);
      return;
    }
    clearTimeout(moodTimer);
    discard(char);
    seam.playSound('success');
    root.hidden = true;
    restart();
  };
  const pin = h('input', {
    type: 'password', inputmode: 'numeric', autocomplete: 'off', maxlength: 32, 'aria-label': 'PIN', placeholder: '••••',
    oninput: () => setMood('listening'),
    onkeydown: (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        unlock();
      }
    },
  });
  screen(root, [canvas, h('h2', {}, 'Ardun is locked'), h('p', { class: 'muted' }, 'Enter your PIN to unlock'), pin, err,
    h('button', { type: 'button', class: 'btn primary', onclick: unlock }, icon('lock', 16), ' Unlock')]);
  setTimeout(() => pin.focus(), 50);
}

const capital = (t) => t.charAt(0).toUpperCase() + t.slice(1);

export function showWizard(root, restart) {
  const s = S.settings ?? {};
  const v = { user: '', assistant: s.assistantName || 'Ardun', theme: s.theme || 'light', backup: '', wake: false };
  let step = 1;
  const canvas = h('canvas', { class: 'gate-ardun', width: 130, height: 130 });
  const char = seam.character(canvas, { ...ardunOpts(s, 130), mood: 'excited' });
  const setMood = (m) => char?.setMood?.(m);
  const dots = h('div', { class: 'dots' });
  const body = h('div', { class: 'wizard-body' });
  const nav = h('div', { class: 'wizard-nav' });
  screen(root, [canvas, h('h2', {}, 'Hi, I’m Ardun'), h('p', { class: 'muted' }, 'Let’s get you set up. It only takes a minute.'), dots, body, nav]);

  const field = (label, control, hint) => h('label', { class: 'field' }, h('span', { class: 'field-label' }, label), control, hint ? h('small', { class: 'hint' }, hint) : null);

  // Enter in a name field goes on, as the Continue button does.
  const onEnter = (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      forward();
    }
  };

  function stepOne() {
    const user = h('input', { type: 'text', maxlength: 60, placeholder: 'Your name', dir: 'auto', value: v.user, oninput: () => (v.user = user.value), onkeydown: onEnter });
    const asst = h('input', { type: 'text', maxlength: 40, placeholder: 'Ardun', dir: 'auto', value: v.assistant, oninput: () => (v.assistant = asst.value), onkeydown: onEnter });
    focusSoon(() => user, 30);
    return [field('What should I call you?', user), field('And what would you like to call me?', asst, 'Your assistant also answers to “Hey Ardun”.')];
  }

  function stepTwo() {
    const chips = THEMES.map((t) => h('button', {
      type: 'button', class: t === v.theme ? 'theme-chip on' : 'theme-chip', 'aria-pressed': String(t === v.theme),
      onclick: () => {
        v.theme = t;
        applyTheme(t);
        draw();
      },
    }, h('span', { class: 'swatch', style: { background: THEME_SWATCHES[t] } }), capital(t)));
    return [h('div', { class: 'field' }, h('span', { class: 'field-label' }, 'Pick a theme'), h('div', { class: 'theme-chips' }, chips),
      h('small', { class: 'hint' }, 'You can change this any time in Settings → Appearance.'))];
  }

  function stepThree() {
    const folder = h('input', { type: 'text', readonly: true, placeholder: 'Choose a folder…', value: v.backup });
    const browse = h('button', { type: 'button', class: 'btn', onclick: async () => {
      try {
        const chosen = await call('ChooseFolder', 'Choose a backup folder');
        if (chosen) folder.value = v.backup = chosen;
      } catch (e) {
        toast(message(e), { error: true });
      }
    } }, 'Browse');
    return [
      field('Where should I keep backups?', h('div', { class: 'row' }, folder, browse),
        'Backups are encrypted with a password you choose. Leave empty to use the default folder in your data directory.'),
      h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('b', {}, 'Always-on wake word'),
        switchEl(v.wake, (on) => (v.wake = on), 'Wake word')),
      h('div', { class: 'muted small' }, S.init?.wakeSupported ? 'Say “Hey Ardun” any time. Speech is recognised on this PC.' : 'Available on Windows. You can still use the mic button.')),
    ];
  }

  function stepFour() {
    const list = h('div', { class: 'provider-list' });
    return [h('h3', {}, 'Connect an AI model'),
      h('p', { class: 'muted' }, 'Paste a key from any service below — Ardun checks it right away. Google Gemini and Groq have free tiers; Ollama runs free models on this PC. You can skip this and do it later in Settings → AI models.'),
      fillProviders(list)];
  }

  const steps = [null, stepOne, stepTwo, stepThree, stepFour];

  async function forward() {
    if (step === 1) {
      const names = wizardNames(v.user, v.assistant);
      if (names.error) return toast(names.error, { error: true });
      v.user = names.user;
      v.assistant = names.assistant;
      setMood('happy');
    }
    if (step < 4) {
      step++;
      return draw();
    }
    try {
      const saved = await call('CompleteSetup', v.user, v.assistant, v.theme, v.backup, v.wake);
      applySettings(saved);
      setMood('love');
      seam.playSound('success');
      setTimeout(() => {
        discard(char);
        root.hidden = true;
        restart();
      }, 700);
    } catch (e) {
      toast(message(e), { error: true });
      setMood('worried');
    }
  }

  function draw() {
    dots.replaceChildren(...[1, 2, 3, 4].map((i) => h('i', { class: i <= step ? 'on' : '' })));
    body.replaceChildren(...steps[step]());
    nav.replaceChildren(
      step > 1 ? h('button', { type: 'button', class: 'btn ghost', onclick: () => {
        step--;
        draw();
      } }, 'Back') : h('span'),
      h('button', { type: 'button', class: 'btn primary', onclick: forward }, step === 4 ? 'Finish setup' : 'Continue'));
    // The last step's provider list holds some forty buttons: its Back and Finish come before
    // the list, so the keyboard reaches them first, and the list scrolls under them.
    if (step === 4) body.before(nav);
    else body.after(nav);
  }
  draw();
}

// The compact provider list, or a plain note while the provider cards are not part of the app.
function fillProviders(list) {
  if (seam.has('providers')) {
    seam.providerList(list, { compact: true });
  } else {
    list.appendChild(h('div', { class: 'muted small' }, 'The provider list isn’t available in this version yet.'));
  }
  return list;
}

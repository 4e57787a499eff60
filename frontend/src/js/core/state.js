// The pages' shared state `S` and the settings: applying a settings record to the page (theme,
// custom colours, cursor, mode, language, sound, voice, emotions, listeners), the settings patch,
// the `guard` for actions, the agent-mode table and the character options.
// Calls: `UpdateSettings` (main window) or `WidgetPatch` (widget window).
// Events: none itself; the main page feeds the back-end event "settings" to `applySettings`.
// The sound and page speech modules are plugged in with `attachModules` by the boot code; until
// then their configuration steps are skipped. The emotion engine is `S.emotion` when present.

import { call, isWidget } from './bridge.js';
import { customColors, cursorStyle, themeId } from './appearance.js';
import { toast } from '../kit/overlay.js';
import { message } from '../kit/words.js';

// Pages reach the back end through the framework's `call` and `on`.
export { call, on } from './bridge.js';
export {
  THEMES, THEME_SWATCHES, THEME_LABELS, ACCENT_PRESETS, BG_PRESETS, CURSOR_PRESETS,
} from './appearance.js';

// One mutable object shared by all modules; rebuilt on every start.
/**
 * @typedef {object} SharedState
 * @property {any} init
 * @property {ArdunSettings | null} settings
 * @property {string} page
 * @property {string} conv
 * @property {boolean} busy
 * @property {string} mood
 * @property {any[]} bees
 * @property {Map<string, any>} approvals
 * @property {string[]} memoryUsed
 * @property {any} brisel
 * @property {number} hubUnread
 * @property {any} route
 * @property {{ name: string, text: string } | null} attachment
 * @property {any} ardun
 * @property {any} floatArdun
 * @property {any} cloud
 * @property {string} settingsTab
 * @property {string} [advancedTab]
 * @property {string} [createTab]
 * @property {import('./emotion.js').Emotion | null} emotion
 * @property {string} speaker
 * @property {Set<(s: ArdunSettings) => void>} listeners
 */
/** @type {SharedState} */
export const S = {
  init: null, // the start-up record returned by Init
  settings: null, // the current settings record
  page: 'chat',
  conv: '', // id of the open conversation, empty for none yet
  busy: false, // an assistant request of the chat page is running
  mood: 'happy',
  bees: [],
  approvals: new Map(), // pending approval requests by id
  memoryUsed: [], // memory kinds used by the last reply
  brisel: null,
  hubUnread: 0,
  route: null, // the last model route announced
  attachment: null, // the composer's pending text attachment {name, text}
  ardun: null, // the chat page's large character
  floatArdun: null, // the floating character of the main page
  cloud: null, // the online account status
  settingsTab: '', // the tab the settings page opens on
  emotion: null, // the automatic emotion engine
  speaker: 'main', // which window speaks replies: "main" or "widget"
  listeners: new Set(), // called after every settings change
};

// Per agent mode: colour, tag, hint, composer placeholder and whether it may change things.
export const MODE_UI = Object.freeze({
  ask: {
    id: 'ask', color: '#3B82F6', tag: 'Read-only', canMutate: false,
    hint: 'Answers and explains only. Nothing on your PC is changed.',
    placeholder: 'Ask a question — Ask mode will not change anything',
  },
  plan: {
    id: 'plan', color: '#8B5CF6', tag: 'Plans only', canMutate: false,
    hint: 'Writes a step-by-step plan; runs nothing until you switch to Act or Auto.',
    placeholder: 'Describe a goal — Plan mode writes steps but runs nothing',
  },
  act: {
    id: 'act', color: '#10B981', tag: 'Acts with approvals', canMutate: true,
    hint: 'Carries out tasks. Safe tools run instantly; risky steps ask for approval.',
    placeholder: 'Tell me what to do — I will ask before risky steps',
  },
  auto: {
    id: 'auto', color: '#F59E0B', tag: 'Autonomous', canMutate: true,
    hint: 'Works autonomously toward your goal; only high-risk actions ask first.',
    placeholder: 'Give me a goal — I will work through it on my own',
  },
  safe: {
    id: 'safe', color: '#EF4444', tag: 'Blocked: shell & delete', canMutate: false,
    hint: 'Maximum caution. Low-risk tools run; medium asks; shell and deletions are blocked.',
    placeholder: 'Safe mode — shell commands and deletions are blocked',
  },
});

// The sound module ({configure}) and the page speech module ({configureVoice, STUDIO_PRESETS}).
const modules = { sound: null, voice: null };

// Plugs in the sound and page speech modules; the current settings are applied to them at once.
/** @param {{ sound?: any, voice?: any }} [mods] */
export function attachModules({ sound, voice } = {}) {
  if (sound !== undefined) modules.sound = sound;
  if (voice !== undefined) modules.voice = voice;
  if (S.settings) configureModules(S.settings);
}

const root = () => document.documentElement;
const ROOT_PROPS = [
  '--primary', '--primary-fg', '--accent', '--user', '--user-fg', '--soft', '--soft2', '--g1',
  '--g2', '--grad', '--bg', '--hero',
];

// The MODE_UI row of the settings' mode; "act" when empty or unknown.
export function modeUI(settings = S.settings) {
  const m = settings?.mode;
  return Object.hasOwn(MODE_UI, m) ? MODE_UI[m] : MODE_UI.act;
}

// The setting assistantName, else "Ardun".
export function assistantName() {
  return S.settings?.assistantName || 'Ardun';
}

// The character options from the settings (only a missing energy falls back: 0 stays 0).
export function ardunOpts(settings, size) {
  const s = settings ?? {};
  const opts = {
    color: s.characterColor || '#FFB5D3',
    shape: s.characterShape || 'squircle',
    outfit: s.characterOutfit || 'none',
    energy: s.characterEnergy ?? 0.7,
  };
  if (size !== undefined) opts.size = size;
  return opts;
}

// The selected studio voice among the user's own and the built-in presets, else the first
// preset; undefined before any settings.
export function studioProfile() {
  const s = S.settings;
  if (!s) return undefined;
  const presets = modules.voice?.STUDIO_PRESETS ?? [];
  const own = Array.isArray(s.studioVoices) ? s.studioVoices : [];
  return [...own, ...presets].find((p) => p?.id === s.studioVoice) ?? presets[0];
}

// The page speech configuration of a settings record.
export function voiceConfig(s) {
  return {
    engine: s.ttsEngine || 'system',
    pitch: s.ttsPitch || 1.35,
    rate: s.ttsRate || 1.05,
    voice: s.voice || '',
    volume: Math.max(0.2, typeof s.volume === 'number' ? s.volume : 0.9),
    elevenVoice: s.elevenVoice || '',
    studio: studioProfile(),
    openaiVoice: s.openaiVoice || 'nova',
    openaiStyle: s.openaiVoiceStyle || '',
    toneMode: s.toneMode || 'auto',
    interruptAck: s.interruptAck !== false,
    name: s.assistantName || 'Ardun',
  };
}

function configureModules(s) {
  modules.sound?.configure?.({ sounds: s.sounds, volume: s.volume, bgm: s.bgm });
  modules.voice?.configureVoice?.(voiceConfig(s));
}

// Sets the root's theme: one of the eleven ids, else "light".
export function applyTheme(theme) {
  root().dataset.theme = themeId({ theme });
}

// Lays the custom accent and background colours over the theme.
export function applyCustomColors(settings) {
  const el = root();
  for (const p of ROOT_PROPS) el.style.removeProperty(p);
  delete el.dataset.surface;
  const { props, surface } = customColors(settings);
  for (const [p, v] of Object.entries(props)) el.style.setProperty(p, v);
  if (surface) el.dataset.surface = surface;
}

// Sets the drawn or uploaded cursor, or returns to the system cursor.
export function applyCursor(settings) {
  const el = root();
  const cursor = cursorStyle(settings);
  if (!cursor) {
    el.style.removeProperty('--vcur');
    el.style.removeProperty('--vcur-hot');
    delete el.dataset.cursor;
    return;
  }
  el.style.setProperty('--vcur', cursor.value);
  el.dataset.cursor = cursor.id;
}

// Makes the record the current settings and applies it to the page.
export function applySettings(settings) {
  S.settings = settings;
  const s = settings ?? {};
  applyTheme(s.theme);
  applyCustomColors(s);
  applyCursor(s);
  const el = root();
  el.dataset.mode = modeUI(s).id;
  el.lang = String(s.language || 'en').slice(0, 2);
  configureModules(s);
  S.emotion?.configure?.(s);
  for (const fn of [...S.listeners]) {
    try {
      fn(settings);
    } catch (err) {
      console.error('settings listener', err);
    }
  }
}

// Adds a callback run after every settings change; returns the function that removes it.
export function onSettings(fn) {
  S.listeners.add(fn);
  return () => S.listeners.delete(fn);
}

const failureText = message;

// Sends a partial settings record to the back end and applies the answer; returns it. A failure
// is shown as an error toast and passed on.
export async function patchSettings(patch, quiet = true) {
  const inWidget = isWidget() || root().dataset.ui === 'widget';
  try {
    const record = await call(inWidget ? 'WidgetPatch' : 'UpdateSettings', patch);
    applySettings(record);
    if (!quiet) toast('Saved');
    return record;
  } catch (err) {
    toast(failureText(err), { error: true });
    throw err;
  }
}

// Runs an asynchronous action: its result, with an optional success toast; on failure an error
// toast and undefined.
export async function guard(action, okText) {
  try {
    const result = await action();
    if (okText) toast(okText);
    return result;
  } catch (err) {
    toast(failureText(err), { error: true });
    return undefined;
  }
}

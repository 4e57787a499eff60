// The "Voice & listening" tab of the Settings page: the speech engine and its voices (system,
// neural, the user's own studio voices beside the built-in presets, ElevenLabs with its voice
// designer), the speech keys, and the listening options with the extra wake phrases. Every
// control saves one settings patch; a refused patch shows the back end's words and the redraw
// shows the stored value again. Where the web view has no speech synthesis of its own, the
// system-voice card says so.
// Calls: TTSInfo, TTSSetOpenAIKey, TTSSetElevenKey, TTSLocalVoices, TTSUsage, TTSElevenVoices,
// TTSSpeak, TTSDesign, TTSSaveDesigned, GetSettings, the settings patch.
// Events: none.

import { S, call, patchSettings, applySettings, assistantName } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, promptBox, field, select, seg, switchEl } from '../../kit/dom.js';
import { row, card, slider, pct } from './settings_kit.js';
import { speak, stopSpeaking, voices, playDataUrl, STUDIO_PRESETS, designFromText } from '../../core/speech.js';
import {
  NEURAL_VOICES, ttsInfo, capital, testSentence, aliasText, readAliases, STUDIO_DEFAULTS, newVoiceId, studioNameOK,
  saveStudioVoice, studioRecord, usageLine, elevenLabels,
} from '../voice/voice_logic.js';
import { message } from '../../kit/words.js';

const st = () => S.settings ?? {};
const ENGINES = [['openai', 'Neural (most realistic)'], ['system', 'System voice'], ['studio', 'Voice Studio (my voices)'], ['elevenlabs', 'ElevenLabs']];
const ENGINE_TEXT = {
  openai: 'Ultra-realistic neural voices — the same voice family ChatGPT speaks with. Uses your OpenAI key and the internet; the spoken text is sent to OpenAI.',
  system: 'Offline voices built into this PC. Free and instant, but clearly synthetic.',
  studio: 'Voices you design yourself: an offline voice shaped with pitch, warmth, brightness, breathiness and room. Nothing leaves this PC.',
  elevenlabs: 'Very natural voices from ElevenLabs (needs an API key and internet; text is sent to ElevenLabs).',
};
const MODEL_LABELS = { 'gpt-4o-mini-tts': 'Expressive (styles, most lifelike)', 'tts-1-hd': 'High definition', 'tts-1': 'Standard (fastest)' };
const ELEVEN_MODELS = [['eleven_flash_v2_5', 'Flash v2.5 (fastest)'], ['eleven_turbo_v2_5', 'Turbo v2.5'], ['eleven_multilingual_v2', 'Multilingual v2 (most stable)'], ['eleven_v3', 'Eleven v3 (most expressive)']];

const hasSynthesis = () => typeof window !== 'undefined' && Boolean(window.speechSynthesis) && typeof window.SpeechSynthesisUtterance === 'function';

// The open tab's redraw; a refused save calls it so every control shows the stored value again.
let redrawTab = null;

async function save(patch, quiet = true) {
  try {
    await patchSettings(patch, quiet);
    return true;
  } catch {
    redrawTab?.(); // the patch has shown the refusal
    return false;
  }
}

// Speaks the test sentence with the options; a failure is an error toast.
function test(opts = {}) {
  Promise.resolve(speak(testSentence(st().userName, assistantName()), opts)).catch((e) => toast(message(e), { error: true }));
}

const btn = (label, onclick, cls = 'btn', ic) => h('button', { type: 'button', class: cls, onclick }, ic ? icon(ic, 14) : null, label);

// The voice tab; R.redraw rebuilds it.
export async function voiceTab(el, R) {
  let info;
  try {
    info = ttsInfo(await call('TTSInfo'));
  } catch {
    info = ttsInfo(S.init?.tts);
  }
  if (S.init) S.init.tts = info;
  const s = st();
  const engine = s.ttsEngine || 'system';
  const redraw = () => R?.redraw?.();
  // Only while this tab shows: a save refused after the user moved on redraws nothing.
  redrawTab = () => {
    if (el.isConnected) redraw();
  };
  const use = async (patch, text) => {
    if (await save(patch)) {
      toast(text);
      redraw();
    }
  };

  // ---- engine card
  const engineCard = card('Voice engine',
    h('small', { class: 'muted set-sub' }, 'How replies are spoken'),
    seg(ENGINES, engine, async (id) => {
      if (await save({ ttsEngine: id })) redraw();
    }),
    h('p', { class: 'muted engine-text' }, ENGINE_TEXT[engine] ?? ''),
    info.openaiKey && engine !== 'openai'
      ? h('div', { class: 'note row' }, h('span', { class: 'grow' }, 'Your OpenAI key is ready — the neural voices sound the most like a real person.'),
        btn('Switch to neural voice', () => use({ ttsEngine: 'openai' }, 'Neural voice on — press Test to hear it'), 'btn small primary'))
      : null,
    row('Voice replies enabled', 'Speak answers to voice requests', toggle('voiceEnabled', 'Voice replies enabled')),
    row('Read every reply aloud', 'Also speak replies to typed messages', toggle('speakReplies', 'Read every reply aloud')),
    slider('Volume', { min: 0, max: 1, step: 0.05, value: s.volume ?? 0.9, format: pct, save: (v) => save({ volume: v }) }),
    h('div', { class: 'row' }, btn('Test current voice', () => test(), 'btn primary', 'speaker'), btn('Stop', () => stopSpeaking(), 'btn', 'stop')));

  const sections = { openai: neuralSection, system: systemSection, studio: studioSection, elevenlabs: elevenSection };
  const current = (sections[engine] ?? systemSection)(info, { redraw, use });
  const others = ['openai', 'system', 'studio', 'elevenlabs'].filter((e) => e !== (sections[engine] ? engine : 'system'))
    .map((e) => sections[e](info, { redraw, use }));

  mount(el, h('div', { class: 'two-cols voice-tab' },
    h('div', { class: 'stack' }, engineCard, current, listeningCard()),
    h('div', { class: 'stack' }, others)));
}

function toggle(key, label, fallback = false) {
  return switchEl(st()[key] ?? fallback, (on) => save({ [key]: on }), label);
}

// ---- system voice

function systemSection() {
  const s = st();
  const list = voices();
  const parts = [];
  if (!hasSynthesis()) {
    parts.push(h('p', { class: 'bad small no-synthesis' }, 'This window has no built-in speech engine, so the system voice stays silent here. Choose Neural, Voice Studio or ElevenLabs to hear replies.'));
  }
  parts.push(
    field('Voice', select([['', 'Automatic (cute female voice)'], ...list.map((v) => [v.name, `${v.name} (${v.lang})`])], s.voice ?? '', (v) => save({ voice: v }), { 'aria-label': 'System voice' })),
    slider('Pitch', { min: 0.5, max: 2, step: 0.05, value: s.ttsPitch ?? 1.35, save: (v) => save({ ttsPitch: v }) }),
    slider('Speed', { min: 0.5, max: 2, step: 0.05, value: s.ttsRate ?? 1.05, save: (v) => save({ ttsRate: v }) }),
    h('div', { class: 'row' }, btn('Preview', () => test({ engine: 'system' }), 'btn', 'play')));
  return card('System voice', parts);
}

// ---- neural voices

async function keyPrompt(title, hint, method, doneText, emptyText, redraw) {
  const text = await promptBox(title, hint, '', { password: true });
  if (text === null || text === undefined) return;
  try {
    const next = await call(method, text.trim());
    if (S.init) S.init.tts = ttsInfo(next);
    toast(text.trim() ? doneText : emptyText);
    redraw();
  } catch (err) {
    toast(message(err), { error: true });
  }
}

export function neuralSection(info, { redraw, use }) {
  const s = st();
  const keyBtn = btn(info.openaiKey ? 'Change speech key' : 'Add speech key', () => keyPrompt('OpenAI speech key',
    'The OpenAI key from Settings → Models is used automatically. Add one here only if you want a separate key for speech (empty removes it).',
    'TTSSetOpenAIKey', 'Key saved (encrypted)', 'Speech key removed — the Models key is used', redraw), 'btn', 'lock');
  const title = ['Neural voices ', h('span', { class: info.openaiKey ? 'tag' : 'tag off' }, info.openaiKey ? 'ready' : 'no OpenAI key')];
  if (!info.openaiKey) {
    return card(title, h('small', { class: 'muted set-sub' }, 'ChatGPT-like realism'),
      h('p', { class: 'muted' }, 'These are the most realistic voices Ardun has — the same family ChatGPT speaks with. Add your OpenAI API key in Settings → Models (or a separate speech key here) to unlock them.'),
      h('div', { class: 'row' }, keyBtn));
  }
  const currentVoice = s.openaiVoice || 'nova';
  const table = new Map(NEURAL_VOICES);
  const style = h('textarea', {
    rows: 2, maxlength: 500, value: s.openaiVoiceStyle ?? '', 'aria-label': 'Speaking style',
    placeholder: 'e.g. Speak warmly and playfully, like a close friend, smiling while talking',
    onchange: () => save({ openaiVoiceStyle: style.value.trim() }),
  });
  return card(title, h('small', { class: 'muted set-sub' }, 'ChatGPT-like realism'),
    h('p', { class: 'muted' }, 'Pick a voice, then describe how it should talk. Needs internet; the spoken text goes to OpenAI. If a request fails, Ardun falls back to the system voice so you always hear the answer.'),
    h('div', { class: 'voice-list' }, info.openaiVoices.map((v) => h('div', { class: 'voice-row', dataset: { voice: v } },
      h('div', { class: 'grow' }, h('b', {}, capital(v)), h('div', { class: 'muted small' }, table.get(v) ?? '')),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Preview ' + v, onclick: () => test({ engine: 'openai', voice: v }) }, icon('play', 14)),
      v === currentVoice ? h('span', { class: 'tag' }, 'in use') : btn('Use', () => use({ openaiVoice: v, ttsEngine: 'openai' }, capital(v) + ' selected'), 'btn small')))),
    field('Speaking style', style, 'Your base direction, used on every sentence. Only the expressive model below understands styles. Leave empty for the voice’s natural delivery.'),
    field('Tone', select([['auto', 'Automatic (read the words)'], ['calm', 'Calm'], ['warm', 'Warm'], ['playful', 'Playful'], ['professional', 'Professional']], s.toneMode || 'auto', (v) => save({ toneMode: v }), { 'aria-label': 'Tone' }),
      'Layered on top of the style. Automatic adapts each sentence to its mood, punctuation and whether it is a question or an apology.'),
    field('Model', select(info.openaiModels.map((m) => [m, MODEL_LABELS[m] ?? m]), s.openaiTtsModel || 'gpt-4o-mini-tts', (v) => save({ openaiTtsModel: v }), { 'aria-label': 'Neural model' })),
    slider('Speed', { min: 0.5, max: 2, step: 0.05, value: s.openaiSpeed || 1, save: (v) => save({ openaiSpeed: v }) }),
    h('div', { class: 'row' }, keyBtn, btn('Stop', () => stopSpeaking(), 'btn', 'stop')));
}

// ---- studio voices

function ownVoices() {
  return Array.isArray(st().studioVoices) ? st().studioVoices : [];
}

function currentStudio() {
  const id = st().studioVoice;
  return [...ownVoices(), ...STUDIO_PRESETS].find((v) => v.id === id) ?? STUDIO_PRESETS[0];
}

export function studioSection(info, { redraw, use }) {
  const cur = currentStudio();
  const rowOf = (v, preset) => h('div', { class: 'voice-row', dataset: { studio: v.id } },
    h('span', { class: preset ? 'speaker-mark' : 'speaker-mark own' }, icon('speaker', 14)),
    h('div', { class: 'grow' }, h('b', {}, v.name, preset ? h('span', { class: 'chip' }, 'preset') : null),
      h('div', { class: 'muted small' }, v.description || `pitch ${v.pitch} · speed ${v.rate}`)),
    h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Preview ' + v.name, onclick: () => test({ engine: 'studio', studio: v }) }, icon('play', 14)),
    preset
      ? btn('Copy and edit', () => studioEditor({ ...v, id: '', name: v.name + ' (mine)' }, redraw), 'btn small')
      : h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Edit ' + v.name, onclick: () => studioEditor(v, redraw) }, icon('edit', 14)),
    v.id === cur.id ? h('span', { class: 'tag' }, 'in use') : btn('Use', () => use({ studioVoice: v.id, ttsEngine: 'studio' }, v.name + ' selected'), 'btn small'));
  return card(['Voice Studio ', h('small', { class: 'muted' }, info.local ? 'offline' : 'uses the system voice here')],
    h('p', { class: 'muted' }, 'Make your own voices, like ElevenLabs voice design but fully offline. Describe a voice or tune it by ear.'),
    h('div', { class: 'row' }, btn('Create a voice', () => studioEditor(null, redraw), 'btn primary', 'plus')),
    h('div', { class: 'voice-list' }, ownVoices().map((v) => rowOf(v, false)), STUDIO_PRESETS.map((v) => rowOf(v, true))));
}

export async function studioEditor(voice, redraw) {
  let installed = [];
  try {
    const l = await call('TTSLocalVoices');
    installed = Array.isArray(l) ? l : [];
  } catch {
    installed = [];
  }
  const work = { ...STUDIO_DEFAULTS, ...(voice ?? {}) };
  const name = h('input', { type: 'text', maxlength: 40, value: work.name, 'aria-label': 'Voice name', oninput: () => (work.name = name.value) });
  const desc = h('textarea', {
    rows: 2, maxlength: 300, value: work.description, 'aria-label': 'Description',
    placeholder: 'Describe it: “a warm, slightly breathy young woman who speaks a little fast”', oninput: () => (work.description = desc.value),
  });
  const base = select([['', 'Automatic'], ...installed.map((n) => [n, n])], work.base, (v) => (work.base = v), { 'aria-label': 'Base voice' });
  const sliders = h('div', { class: 'studio-sliders' });
  const SLIDERS = [
    ['pitch', 'Pitch', 0.5, 2, 0.01], ['rate', 'Speed', 0.5, 2, 0.01], ['warmth', 'Warmth', -1, 1, 0.05], ['brightness', 'Brightness', -1, 1, 0.05],
    ['breathiness', 'Breathiness', 0, 1, 0.05], ['room', 'Room / echo', 0, 1, 0.05], ['timbre', 'Timbre (voice size)', 0.8, 1.25, 0.01],
  ];
  const drawSliders = () => mount(sliders, SLIDERS.map(([key, label, min, max, step]) => {
    const out = h('span', { class: 'slider-value' }, Number(work[key]).toFixed(2));
    const input = h('input', { type: 'range', min, max, step, value: String(work[key]), 'aria-label': label, oninput: () => {
      work[key] = Number(input.value);
      out.textContent = work[key].toFixed(2);
    } });
    return h('div', { class: 'set-slider' }, h('div', { class: 'row' }, h('b', { class: 'grow' }, label), out), input);
  }));
  drawSliders();
  const body = h('div', { class: 'form studio-editor' },
    field('Name', name), field('Description', desc), field('Base voice', base, installed.length ? 'Installed on this PC' : 'Using the system voice'),
    sliders,
    h('div', { class: 'row' },
      btn('Design from description', () => {
        Object.assign(work, designFromText(work.description, installed));
        base.value = work.base;
        drawSliders();
        speakPreview();
      }, 'btn', 'spark'),
      btn('Preview', () => speakPreview(), 'btn', 'play'),
      btn('Stop', () => stopSpeaking(), 'btn', 'stop')));
  function speakPreview() {
    const n = work.name.trim() || 'your new voice';
    Promise.resolve(speak('Hello, I’m ' + n + '. How do I sound?', { engine: 'studio', studio: { ...work } })).catch((e) => toast(message(e), { error: true }));
  }
  const actions = [];
  if (work.id) {
    actions.push({ label: 'Delete', kind: 'danger', run: async () => {
      if (!(await confirmBox('Delete this voice?', '“' + work.name + '” will be removed.', 'Delete', true))) return false;
      const patch = { studioVoices: ownVoices().filter((v) => v.id !== work.id) };
      if (st().studioVoice === work.id) patch.studioVoice = STUDIO_PRESETS[0].id;
      if (!(await save(patch))) return false;
      redraw();
      return true;
    } });
  }
  actions.push({ label: 'Cancel', value: false }, { label: 'Save & use', kind: 'primary', run: async () => {
    if (!studioNameOK(work.name)) throw new Error('Give the voice a name (no < > `)');
    const id = work.id || newVoiceId();
    const record = studioRecord(work, id);
    if (!(await save({ studioVoices: saveStudioVoice(ownVoices(), record), studioVoice: id, ttsEngine: 'studio' }))) return false;
    toast(record.name + ' saved');
    redraw();
    return true;
  } });
  return modal(work.id ? 'Edit voice' : 'Create a voice', body, actions, { wide: true });
}

// ---- ElevenLabs

export function elevenSection(info, { redraw, use }) {
  const s = st();
  const keyBtn = btn(info.elevenKey ? 'Change key' : 'Add API key', () => keyPrompt('ElevenLabs API key',
    'Paste the key from the API keys area of your ElevenLabs profile. An empty entry removes it.',
    'TTSSetElevenKey', 'Key saved (encrypted)', 'Key removed', redraw), 'btn', 'lock');
  const title = ['ElevenLabs ', h('span', { class: info.elevenKey ? 'tag' : 'tag off' }, info.elevenKey ? 'connected' : 'no key')];
  if (!info.elevenKey) {
    return card(title, h('p', { class: 'muted' }, 'Add your ElevenLabs API key to use its voices, or design a brand-new voice from a description. The key is encrypted on this PC.'), h('div', { class: 'row' }, keyBtn));
  }
  const usage = h('div', { class: 'muted small' });
  const list = h('div', { class: 'voice-list' }, h('div', { class: 'muted' }, 'Loading voices…'));
  call('TTSUsage').then((u) => (usage.textContent = usageLine(u, navigator.language)), () => {});
  call('TTSElevenVoices').then((all) => {
    const vs = (Array.isArray(all) ? all : []).slice(0, 60);
    if (!vs.length) return mount(list, h('div', { class: 'muted' }, 'No voices in this account yet'));
    mount(list, vs.map((v) => h('div', { class: 'voice-row', dataset: { eleven: v.id } },
      h('div', { class: 'grow' }, h('b', {}, v.name, v.category ? h('span', { class: 'chip' }, v.category) : null), h('div', { class: 'muted small' }, elevenLabels(v.labels))),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Preview ' + v.name, onclick: async () => {
        try {
          await playDataUrl(await call('TTSSpeak', 'elevenlabs', 'Hi, this is how I sound.', v.id, 1, ''));
        } catch (err) {
          toast(message(err), { error: true });
        }
      } }, icon('play', 14)),
      v.id === s.elevenVoice ? h('span', { class: 'tag' }, 'in use') : btn('Use', () => use({ elevenVoice: v.id, ttsEngine: 'elevenlabs' }, v.name + ' selected'), 'btn small'))));
  }, (err) => mount(list, h('div', { class: 'bad' }, message(err))));
  const ratio = (key, label, def, hint) => slider(label, { min: 0, max: 1, step: 0.05, value: s[key] ?? def, hint, save: (v) => save({ [key]: v }) });
  return card(title, usage,
    field('Model', select(ELEVEN_MODELS, s.elevenModel || 'eleven_flash_v2_5', (v) => save({ elevenModel: v }), { 'aria-label': 'ElevenLabs model' })),
    ratio('elevenStability', 'Stability', 0.5, 'Lower is more emotional'),
    ratio('elevenSimilarity', 'Similarity', 0.75),
    ratio('elevenStyle', 'Style exaggeration', 0),
    slider('Speed', { min: 0.7, max: 1.2, step: 0.01, value: s.elevenSpeed || 1, save: (v) => save({ elevenSpeed: v }) }),
    h('div', { class: 'row' }, btn('Preview selected voice', () => test({ engine: 'elevenlabs' }), 'btn', 'play'), btn('Design a new voice', () => elevenDesigner(redraw), 'btn', 'spark'), keyBtn),
    h('h4', {}, 'Your voices'), list);
}

export function elevenDesigner(redraw) {
  const desc = h('textarea', { rows: 3, maxlength: 1000, 'aria-label': 'Describe the voice' });
  const name = h('input', { type: 'text', maxlength: 60, value: 'Ardun custom', 'aria-label': 'Name' });
  const previews = h('div', { class: 'voice-list' });
  let picked = '';
  const body = h('div', { class: 'form' },
    field('Describe the voice', desc, '20–1000 characters: age, gender, accent, tone, pace'), field('Name', name),
    btn('Generate previews', async () => {
      const d = desc.value.trim();
      if ([...d].length < 20) return toast('Describe the voice in at least 20 characters');
      mount(previews, h('div', { class: 'muted' }, h('span', { class: 'spin' }), ' Designing three voices…'));
      picked = '';
      try {
        const list = await call('TTSDesign', d, '');
        const rows = (list ?? []).map((p, i) => {
          const r = h('div', { class: 'voice-row' },
            h('b', { class: 'grow' }, 'Option ' + (i + 1), h('span', { class: 'muted small' }, ' ' + Number(p.duration || 0).toFixed(1) + ' s sample')),
            btn('Play', () => playDataUrl(p.audio).catch((e) => toast(message(e), { error: true })), 'btn small', 'play'),
            btn('Pick', () => {
              picked = p.generatedVoiceId;
              for (const x of rows) x.classList.toggle('on', x === r);
            }, 'btn small'));
          return r;
        });
        mount(previews, rows);
      } catch (err) {
        mount(previews, h('div', { class: 'bad' }, message(err)));
      }
    }, 'btn primary', 'spark'),
    previews);
  return modal('Design an ElevenLabs voice', body, [
    { label: 'Cancel', value: false },
    { label: 'Save & use', kind: 'primary', run: async () => {
      if (!picked) throw new Error('Pick one of the previews first');
      await call('TTSSaveDesigned', name.value.trim() || 'Custom voice', desc.value.trim(), picked);
      toast('Voice saved to your ElevenLabs account');
      try {
        applySettings(await call('GetSettings'));
      } catch {
        // the tab shows the old choice until the next change
      }
      redraw();
      return true;
    } },
  ], { wide: true });
}

// ---- listening

function listeningCard() {
  const s = st();
  const follow = (v) => (Number(v) ? Number(v) + ' s' : 'off');
  return card(['Listening & interruptions ', h('small', { class: 'muted' }, 'Wake word runs on this PC')],
    row('Isolate my voice', 'Filters out background noise and listens until you finish (clearest with an OpenAI or Groq key)', toggle('voiceIsolation', 'Isolate my voice', true)),
    slider('Wake-word sensitivity', { min: 0, max: 1, step: 0.05, value: s.listenSensitivity ?? 0.5, format: pct, hint: 'Higher hears you more easily; lower ignores more background chatter', save: (v) => save({ listenSensitivity: v }) }),
    slider('Keep listening after a reply', { min: 0, max: 30, step: 1, value: s.followUpSeconds ?? 8, format: follow, hint: 'Answer back without saying the wake word again', save: (v) => save({ followUpSeconds: v }) }),
    field('Interrupting while I talk', seg([['off', 'Off'], ['smart', 'Smart (natural)'], ['any', 'Any speech']], s.bargeIn || 'smart', (v) => save({ bargeIn: v })),
      'Smart stops for the wake word, a “stop” or a clear request cut in after a moment — and filters out the echo of my own voice. Any speech stops for anything it hears.'),
    row('Say a short acknowledgement', 'e.g. “Oh, sorry. Go ahead.” when you cut in', toggle('interruptAck', 'Say a short acknowledgement', true)),
    aliasField());
}

export function aliasField() {
  const input = h('input', {
    type: 'text', maxlength: 200, placeholder: 'e.g. hey buddy, okay ardun', value: aliasText(st().wakeAliases), 'aria-label': 'Extra wake phrases',
    onchange: async () => {
      const r = readAliases(input.value);
      if (r.error) return toast(r.error, { error: true });
      if (await save({ wakeAliases: r.value }, false)) input.value = aliasText(st().wakeAliases);
    },
  });
  return field('Extra wake phrases', input, 'Comma-separated. “Hey ' + assistantName() + '” always works.');
}

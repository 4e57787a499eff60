// The Voice page: a large character with the talk button and the microphone meter, the
// always-on wake word with its phrases, the voice output switches, and a log of recent voice
// events.
// Calls: Voice, VoiceSetWake, StripWake, VoiceListenOnce and Transcribe (through push-to-talk),
// the settings patch.
// Events: "voice:level"; the page-internal "ardun:voice" (the listener's events relayed by the
// main page); announces "ardun:go" and "ardun:say".

import { S, call, on, patchSettings, assistantName, ardunOpts } from '../../core/state.js';
import { h, icon, mount, toast, switchEl } from '../../kit/dom.js';
import { shell, listen } from '../../kit/pagekit.js';
import * as seam from '../../core/seams.js';
import { voiceLogEntry, pushLog, wakeText, pttLine, engineLabel, bargeLabel, testSentence } from './voice_logic.js';
import { message } from '../../kit/words.js';

const announce = (name, detail) => document.dispatchEvent(new CustomEvent(name, { detail }));

function openVoiceSettings() {
  S.settingsTab = 'voice';
  announce('ardun:go', 'settings');
}

export function voicePage(main) {
  let left = false;
  let peak = 0;
  let log = [];
  const name = assistantName();
  const canvas = h('canvas', { class: 'voice-ardun', width: 200, height: 200 });
  const char = seam.character(canvas, { ...ardunOpts(S.settings, 200), mood: S.mood || 'happy', track: true });
  const status = h('div', { class: 'muted small voice-status' }, '');
  const meterFill = h('div', { class: 'bar-fill' });
  const meter = h('div', { class: 'bar-track voice-meter', title: 'Microphone level' }, meterFill);
  const talkLabel = 'Talk to ' + name;
  const talkText = h('span', {}, talkLabel);
  const talk = h('button', { type: 'button', class: 'btn primary talk-btn', onclick: () => talkClick() }, icon('mic', 18), talkText);
  const logBox = h('div', { class: 'voice-log' });
  const cards = h('div', { class: 'voice-cards' });

  function drawLog() {
    mount(logBox, log.length ? log.map((e) => h('div', { class: 'voice-entry' },
      h('span', { class: 'muted small' }, e.time), h('b', {}, e.label), h('span', {}, e.text))) : h('div', { class: 'muted small' }, 'Nothing yet'));
  }
  function addLog(label, text) {
    log = pushLog(log, { label, text });
    drawLog();
  }

  async function talkClick() {
    let ptt;
    try {
      ptt = seam.ptt();
    } catch (err) {
      toast(message(err), { error: true });
      return;
    }
    if (ptt.recording?.()) {
      ptt.stopRecording();
      return;
    }
    seam.stopSpeaking();
    S.emotion?.listen?.(true, 20000);
    talkText.textContent = 'Listening… (click to stop)';
    talk.classList.add('rec');
    seam.playSound('wake');
    try {
      const text = String((await ptt.listenOnce(S.init)) ?? '').trim();
      if (!text) addLog('—', 'Nothing heard');
      else {
        addLog('You', text);
        let stripped = '';
        try {
          stripped = await call('StripWake', text);
        } catch {
          stripped = '';
        }
        announce('ardun:go', 'chat');
        const say = String(stripped ?? '').trim() || text;
        setTimeout(() => announce('ardun:say', say), 120);
      }
    } catch (err) {
      toast(message(err), { error: true });
      S.emotion?.react?.('worried');
    } finally {
      S.emotion?.listen?.(false);
      talkText.textContent = talkLabel;
      talk.classList.remove('rec');
    }
  }

  async function render() {
    let st;
    try {
      st = await call('Voice');
    } catch {
      st = { supported: false, running: false, wakeWords: [] };
    }
    if (left) return;
    if (S.init) S.init.voiceRunning = Boolean(st?.running);
    const s = S.settings ?? {};
    const words = (st?.wakeWords?.length ? st.wakeWords : S.init?.wakeWords ?? []).slice(0, 12);
    const toggle = (key, label) => switchEl(Boolean(s[key]), (v) => patchSettings({ [key]: v }), label);
    mount(cards,
      h('section', { class: 'card voice-card' },
        h('div', { class: 'row' }, h('h3', { class: 'grow' }, 'Always-on wake word'), h('span', { class: st?.running ? 'tag' : 'tag off' }, st?.running ? 'Listening 24/7' : 'Off')),
        h('p', { class: 'muted' }, wakeText(st?.supported)),
        h('div', { class: 'chips' }, words.map((w) => h('span', { class: 'chip' }, '“' + w + '”'))),
        h('div', { class: 'row' }, h('b', { class: 'grow' }, 'Wake word'), switchEl(Boolean(st?.running), async (v) => {
          const r = await call('VoiceSetWake', v);
          if (S.init) S.init.voiceRunning = Boolean(r?.running);
          render();
        }, 'Wake word')),
        h('p', { class: 'muted small' }, 'Push-to-talk recognition: ' + pttLine(S.init, st))),
      h('section', { class: 'card voice-card' },
        h('div', { class: 'row' }, h('h3', { class: 'grow' }, 'Voice output'), h('span', { class: 'tag' }, engineLabel(s.ttsEngine))),
        h('div', { class: 'set-row' }, h('div', { class: 'set-text' }, h('b', {}, 'Voice replies'), h('small', { class: 'muted' }, 'Speak answers to voice requests')), toggle('voiceEnabled', 'Voice replies')),
        h('div', { class: 'set-row' }, h('div', { class: 'set-text' }, h('b', {}, 'Read every reply aloud')), toggle('speakReplies', 'Read every reply aloud')),
        h('div', { class: 'set-row' }, h('div', { class: 'set-text' }, h('b', {}, 'Interrupt while I talk'), h('small', { class: 'muted' }, bargeLabel(s.bargeIn))),
          h('button', { type: 'button', class: 'btn small', onclick: openVoiceSettings }, 'Change')),
        h('div', { class: 'row' },
          h('button', { type: 'button', class: 'btn', onclick: () => Promise.resolve(seam.speak(testSentence(s.userName, name, false))).catch((e) => toast(message(e), { error: true })) }, icon('speaker', 16), 'Test voice'),
          h('button', { type: 'button', class: 'btn', onclick: () => seam.stopSpeaking() }, icon('stop', 16), 'Stop'),
          h('button', { type: 'button', class: 'btn', onclick: openVoiceSettings }, 'Choose or create a voice'))),
      h('section', { class: 'card voice-card' }, h('h3', {}, 'Recent voice activity'), logBox));
    drawLog();
  }

  const { body } = shell(main, 'Voice', 'Talk to ' + name + ' hands-free. Speech recognition runs on this PC.', [
    h('button', { type: 'button', class: 'btn ghost', onclick: openVoiceSettings }, icon('sliders', 16), 'Voice settings'),
  ]);
  body.className += ' stack voice-page';
  mount(body, h('section', { class: 'card voice-hero' }, canvas, talk, meter, status), cards);

  const moodTimer = setInterval(() => {
    const m = S.mood || 'happy';
    if (char && char.mood !== m) char.setMood?.(m);
  }, 300);
  const meterTimer = setInterval(() => {
    meterFill.style.width = Math.min(1, 1.3 * peak) * 100 + '%';
    peak *= 0.6;
  }, 120);
  const offLevel = on('voice:level', (v) => {
    peak = Math.max(peak, Number(v) || 0);
  });
  const offVoice = listen('ardun:voice', (e) => {
    const ev = e.detail ?? {};
    if (ev.type === 'status') status.textContent = ev.text ?? '';
    const entry = voiceLogEntry(ev);
    if (entry) addLog(entry.label, entry.text);
  });
  render();
  return () => {
    left = true;
    clearInterval(moodTimer);
    clearInterval(meterTimer);
    offLevel();
    offVoice();
    char?.destroy?.();
  };
}

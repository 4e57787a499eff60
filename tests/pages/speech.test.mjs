// The speech output's and push-to-talk's pure decisions: voice choice, the studio shift, the
// voice designer, and the voice detector that ends a recording.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  STUDIO_PRESETS, designFromText, pickSystemVoice, pickOfflineVoice, voiceStem, studioShift, isFemale,
} from '../../frontend/src/js/core/speech_logic.js';
import {
  createVoiceDetector, recordingType, baseType, toBase64, useNativeListener, listenerRunning,
} from '../../frontend/src/js/core/ptt_logic.js';

test('the designer turns a description into studio values', () => {
  const installed = ['Microsoft David Desktop', 'Microsoft Zira Desktop'];
  const cases = [
    ['a warm, slightly breathy young woman, speaks fast', [], { base: '', pitch: 1.35, rate: 1.15, warmth: 0.35, brightness: 0.1, breathiness: 0.27, room: 0, timbre: 1.08 }],
    ['a deep male narrator', installed, { base: 'Microsoft David Desktop', pitch: 0.73, rate: 0.95, warmth: 0.6, brightness: 0, breathiness: 0, room: 0.15, timbre: 0.93 }],
    ['a whispering robotic girl in a cathedral', installed, { base: 'Microsoft Zira Desktop', pitch: 1.1, rate: 1, warmth: 0, brightness: 0.2, breathiness: 0.45, room: 0.45, timbre: 1.15 }],
    ['', installed, { base: 'Microsoft Zira Desktop', pitch: 1.1, rate: 1, warmth: 0, brightness: 0, breathiness: 0, room: 0, timbre: 1 }],
  ];
  for (const [text, names, want] of cases) assert.deepEqual(designFromText(text, names), want, text);
  // Every value stays in range however many words pile up.
  const max = designFromText('young cute high squeaky bright crisp fast quick robot echo hall breathy whisper', []);
  assert.ok(max.pitch <= 2 && max.rate <= 2 && max.timbre <= 1.25 && max.room <= 1 && max.brightness <= 1);
});

test('the system voice: exact name, then a female voice of the language, then any', () => {
  const list = [
    { name: 'Google Deutsch', lang: 'de-DE' }, { name: 'Microsoft David', lang: 'en-US' },
    { name: 'Microsoft Hedda', lang: 'de-DE' }, { name: 'Microsoft Zira', lang: 'en-US' }, { name: 'Anna Female', lang: 'de-DE' },
  ];
  assert.equal(pickSystemVoice(list, 'Microsoft David', 'en-GB').name, 'Microsoft David');
  assert.equal(pickSystemVoice(list, '', 'en-GB').name, 'Microsoft Zira');
  assert.equal(pickSystemVoice(list, 'gone', 'de').name, 'Anna Female');
  assert.equal(pickSystemVoice(list.slice(0, 3), '', 'fr').name, 'Google Deutsch');
  assert.equal(pickSystemVoice([], 'x'), null);
  assert.equal(isFemale('Samantha (Enhanced)'), true);
});

test('the offline voice is found by its stem', () => {
  const names = ['Microsoft David Desktop', 'Microsoft Zira Desktop', 'espeak-en'];
  assert.equal(voiceStem('Microsoft Zira - English (United States)'), 'microsoft zira');
  const cases = [
    ['Microsoft Zira - English (United States)', 'Microsoft Zira Desktop'],
    ['Microsoft David Desktop', 'Microsoft David Desktop'],
    ['Zira', 'Microsoft Zira Desktop'],
    ['Somebody Else', 'Microsoft Zira Desktop'],
    ['', ''],
  ];
  for (const [wanted, want] of cases) assert.equal(pickOfflineVoice(names, wanted), want, wanted);
  assert.equal(pickOfflineVoice([], 'Anything'), 'Anything', 'with no names known the wanted name is used');
  assert.equal(pickOfflineVoice(['espeak-en'], 'Other'), '');
  assert.equal(studioShift({ pitch: 2, timbre: 1.25 }), 2.2);
  assert.equal(studioShift({ pitch: 0.3, timbre: 1 }), 0.5);
  assert.equal(studioShift(STUDIO_PRESETS[0]), 1.35 * 1.06);
  assert.deepEqual(STUDIO_PRESETS.map((p) => p.id), ['preset-ardun', 'preset-velvet', 'preset-spark', 'preset-whisper', 'preset-narrator', 'preset-deep']);
});

// Feeds a detector ticks of rms values; returns the tick index (from 0) at which it said stop.
function stopsAt(ticks) {
  const d = createVoiceDetector();
  for (let i = 0; i < ticks.length; i++) if (d.tick(ticks[i]).stop) return { at: i, d };
  return { at: -1, d };
}
const repeat = (v, n) => Array(n).fill(v);

test('the voice detector: silence ends at 7 s, speech ends after 1.2 s of quiet', () => {
  // Silence: 7000 ms is the 88th tick of 80 ms (index 87).
  assert.equal(stopsAt(repeat(0.001, 200)).at, 87);
  // Speech after the learning ticks, then quiet: 15 quiet ticks (1200 ms) end it.
  const speech = [...repeat(0.001, 4), ...repeat(0.3, 10), ...repeat(0.001, 40)];
  assert.equal(stopsAt(speech).at, 4 + 10 + 14);
  // One loud tick is not speech; two in a row are.
  const blip = [...repeat(0.001, 4), 0.3, 0.001, 0.3, ...repeat(0.001, 200)];
  assert.equal(stopsAt(blip).at, 87);
  // A loud tick inside the quiet starts the quiet time again.
  const broken = [...repeat(0.001, 4), 0.3, 0.3, ...repeat(0.001, 10), 0.3, ...repeat(0.001, 40)];
  assert.equal(stopsAt(broken).at, 4 + 2 + 10 + 1 + 14);
});

test('the threshold follows the room within its limits', () => {
  for (const [floor, want] of [[0, 0.02], [0.02, 0.06], [0.5, 0.12]]) {
    const { d } = stopsAt(repeat(floor, 4));
    assert.ok(Math.abs(d.threshold - want) < 1e-9, `${floor} → ${d.threshold}`);
  }
});

test('recording format, Base64 and the listener choice', () => {
  assert.equal(recordingType((t) => t === 'audio/mp4'), 'audio/mp4');
  assert.equal(recordingType(() => true), 'audio/webm;codecs=opus');
  assert.equal(recordingType(() => { throw new Error('x'); }), '');
  assert.equal(baseType('audio/webm;codecs=opus'), 'audio/webm');
  const bytes = new Uint8Array(100_000).map((_, i) => i * 7);
  assert.equal(toBase64(bytes), Buffer.from(bytes).toString('base64'));
  assert.equal(toBase64(bytes, 3), Buffer.from(bytes).toString('base64'));
  assert.equal(useNativeListener({ wakeSupported: true, voiceRunning: true }), true);
  assert.equal(useNativeListener({ wakeSupported: true, voiceRunning: false }), false);
  assert.equal(useNativeListener({ platform: 'windows' }), false);
  // The listener's latest status wins over the start-up record.
  assert.equal(useNativeListener({ wakeSupported: true, voiceRunning: false }, true), true);
  assert.equal(useNativeListener({ wakeSupported: true, voiceRunning: true }, false), false);
  const events = [
    [{ type: 'status', text: 'listening' }, true], [{ type: 'status', text: 'ready en-us' }, true],
    [{ type: 'status', text: 'stopped' }, false], [{ type: 'error', text: 'voice listener stopped: exit 3' }, false],
    [{ type: 'error', text: 'mic busy' }, null], [{ type: 'wake', text: 'hey' }, null],
  ];
  for (const [ev, want] of events) assert.equal(listenerRunning(ev), want, JSON.stringify(ev));
});

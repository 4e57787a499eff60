// The pure decisions behind the automations, Zizo-Riri, focus and voice pages and the voice
// settings tab: chip texts, payloads, clamps, the wake-phrase field and the studio voice list.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  triggerText, everyText, actionsText, everyFromMinutes, minutesOf, toggleDay, savePayload, readJSON, firedText,
  maskToken, newRule, copyRule, emptyAction, beeTag, beeButtons, beeLine, beeInterval, beeFigures,
} from '../../frontend/src/js/pages/automations/automations_logic.js';
import { clampLength, secondsShown, clockText, progress, tagText, phaseLine, idleState } from '../../frontend/src/js/pages/focus/focus_logic.js';
import {
  voiceLogEntry, pushLog, readAliases, aliasText, saveStudioVoice, studioNameOK, newVoiceId, studioRecord, ttsInfo,
  usageLine, elevenLabels, pttLine, testSentence, STUDIO_DEFAULTS,
} from '../../frontend/src/js/pages/voice/voice_logic.js';

test('a trigger reads as its chip text', () => {
  const cases = [
    [{ type: 'time', every: 7200 }, 'every 2 h'],
    [{ type: 'time', every: 90 }, 'every 90 s'],
    [{ type: 'time', every: 172800 }, 'every 2 d'],
    [{ type: 'time', every: 300 }, 'every 5 min'],
    [{ type: 'time', at: '07:30', weekdays: [1, 2, 3, 4, 5] }, 'daily 07:30 (MTWTF)'],
    [{ type: 'time', at: '21:00', weekdays: [6, 0] }, 'daily 21:00 (SS)'],
    [{ type: 'time', at: '09:00' }, 'daily 09:00'],
    [{ type: 'event', event: 'arrived_home' }, 'event: arrived_home'],
    [{ type: 'voice', phrase: 'good night' }, 'voice: “good night”'],
    [{ type: 'file', path: '/home/me/Downloads/' }, 'file: '],
    [{ type: 'file', path: 'C:\\Users\\me\\in.txt' }, 'file: in.txt'],
    [{ type: 'file', path: '/home/me/notes.md' }, 'file: notes.md'],
    [{ type: 'webhook', token: 'x' }, 'webhook'],
    [{ type: 'manual' }, 'manual'],
    [{ type: 'odd' }, 'manual'],
    [undefined, 'manual'],
  ];
  for (const [t, want] of cases) assert.equal(triggerText(t), want, JSON.stringify(t));
  assert.equal(everyText(3600 * 24 * 7), '7 d');
  assert.deepEqual([1, 3, 0].map(actionsText), ['1 action', '3 actions', '0 action']);
});

test('the minutes field writes every in whole seconds and shows it back', () => {
  for (const [text, every] of [['2.5', 150], ['1', 60], ['', 0], ['  ', 0], ['abc', 0], ['0.01', 1]]) {
    assert.equal(everyFromMinutes(text), every, text);
  }
  assert.equal(minutesOf(150), '2.5');
  assert.equal(minutesOf(0), '');
  assert.deepEqual(toggleDay([1, 2], 2), [1]);
  assert.deepEqual(toggleDay(undefined, 0), [0]);
});

test('saving trims the name, reads the condition and drops the webhook address', () => {
  const stored = { ...newRule(), id: 'r1', name: 'x', webhookUrl: 'http://127.0.0.1:1/hook/r1', trigger: { type: 'webhook', token: 't' }, condition: { field: 'a', op: 'exists' } };
  const ok = savePayload(stored, { name: '  Morning  ', mode: 'act', condition: '{"field":"city","op":"eq","value":"Dublin"}' });
  assert.equal(ok.rule.name, 'Morning');
  assert.equal(ok.rule.mode, 'act');
  assert.deepEqual(ok.rule.condition, { field: 'city', op: 'eq', value: 'Dublin' });
  assert.equal('webhookUrl' in ok.rule, false);
  assert.equal(stored.webhookUrl !== undefined, true, 'the stored record is not changed');
  assert.equal('condition' in savePayload(stored, { name: 'a', mode: 'safe', condition: '   ' }).rule, false);
  assert.deepEqual(savePayload(stored, { name: 'a', mode: 'safe', condition: '{nope' }), { error: 'Condition must be valid JSON' });
  // The copy is deep: editing it leaves the stored rule alone.
  const c = copyRule(stored);
  c.trigger.type = 'event';
  assert.equal(stored.trigger.type, 'webhook');
  assert.deepEqual(emptyAction('message'), { type: 'message', channel: 'telegram' });
  assert.deepEqual(emptyAction('tool'), { type: 'tool' });
});

test('JSON boxes, the fire toast and the masked token', () => {
  assert.deepEqual(readJSON('', {}), { ok: true, value: {} });
  assert.deepEqual(readJSON('{"a":1}', {}), { ok: true, value: { a: 1 } });
  assert.equal(readJSON('{"a":', {}).ok, false);
  assert.deepEqual([0, 1, 2].map(firedText), ['0 rules triggered', '1 rule triggered', '2 rules triggered']);
  const token = 'a'.repeat(44) + 'b9f1';
  assert.equal(maskToken(token).endsWith('b9f1'), true);
  assert.equal(maskToken(token).includes('a'), false);
  assert.equal(maskToken('abc'), '•••');
});

test('bee rows: the tag, the buttons, the run line and the interval', () => {
  const cases = [
    [{ status: 'running', busy: true }, ['working', ''], ['Pause', 'Stop', 'Run now', 'Edit', 'Logs', 'Remove']],
    [{ status: 'paused', busy: true }, ['working', ''], ['Start', 'Stop', 'Run now', 'Edit', 'Logs', 'Remove']],
    [{ status: 'paused' }, ['paused', 'warn'], ['Start', 'Stop', 'Run now', 'Edit', 'Logs', 'Remove']],
    [{ status: 'stopped' }, ['stopped', 'off'], ['Start', 'Run now', 'Edit', 'Logs', 'Remove']],
    [{ status: 'running' }, ['running', ''], ['Pause', 'Stop', 'Run now', 'Edit', 'Logs', 'Remove']],
  ];
  for (const [b, tag, buttons] of cases) {
    assert.deepEqual(beeTag(b), tag, JSON.stringify(b));
    assert.deepEqual(beeButtons(b), buttons, JSON.stringify(b));
  }
  const ago = (ms) => (ms ? `t${ms}` : 'never');
  assert.equal(beeLine({ runs: 3, errors: 1, lastRun: 0, status: 'running', nextRun: 5 }, ago), '3 runs · 1 errors · last never · next t5');
  assert.equal(beeLine({ runs: 3, errors: 1, lastRun: 7, status: 'paused', nextRun: 5 }, ago), '3 runs · 1 errors · last t7');
  assert.deepEqual([1.5, 15, 0.5, '2'].map(beeInterval), [90, 900, 30, 120]);
  // The editor shows minutesOf(intervalSec): an untouched field saves the same seconds.
  for (const sec of [90, 100, 45, 61, 3599, 86400]) assert.equal(beeInterval(minutesOf(sec)), sec, String(sec));
  assert.deepEqual(beeFigures([{ status: 'running', runs: 2 }, { status: 'paused', runs: 5 }]), { count: 2, running: 1, runs: 7 });
});

test('focus: the custom length clamp, the clock and the progress', () => {
  for (const [text, want] of [['0', 25], ['', 25], ['x', 25], ['500', 180], ['-3', 1], ['45', 45], ['180', 180]]) {
    assert.equal(clampLength(text), want, text);
  }
  const now = 1_000_000;
  assert.equal(clockText(secondsShown(idleState(), 180, now)), '180:00');
  const paused = { status: 'paused', remaining: 754, total: 1500 };
  assert.equal(clockText(secondsShown(paused, 25, now)), '12:34');
  assert.equal(secondsShown(paused, 25, now + 60_000), 754, 'a paused clock does not count');
  const brk = { status: 'break', endsAt: now + 300_000, total: 300 };
  assert.equal(clockText(secondsShown(brk, 25, now)), '05:00');
  assert.equal(secondsShown({ status: 'running', endsAt: now - 5000 }, 25, now), 0);
  assert.equal(progress({ status: 'running', total: 1500 }, 750), 50);
  assert.equal(progress({ status: 'running', total: 0 }, 750), 0);
  assert.equal(progress(idleState(), 10), 0);
  assert.deepEqual(['break', 'paused', 'running', 'idle'].map((s) => tagText({ status: s })), ['Break', 'Paused', 'Focus', 'Ready']);
  assert.equal(phaseLine({ status: 'running', label: '' }, 25), 'Notifications are muted while you work.');
  assert.equal(phaseLine({ status: 'running', label: 'Report' }, 25), 'Report');
  assert.equal(phaseLine(idleState(), 50), 'A 50-minute focus session with a 5-minute break.');
});

test('voice events become log entries; unknown types and statuses are not logged', () => {
  const cases = [
    [{ type: 'wake', text: '' }, { label: 'Wake', text: 'Wake word heard' }],
    [{ type: 'interrupt' }, { label: 'Interrupted', text: 'You cut in, I stopped talking' }],
    [{ type: 'command', text: 'open notes' }, { label: 'You', text: 'open notes' }],
    [{ type: 'followup', text: '8' }, { label: 'Listening', text: 'Waiting 8s for your reply' }],
    [{ type: 'status', text: 'listening' }, null],
    [{ type: 'level' }, null],
    [{ type: 'mystery', text: 'x' }, null],
  ];
  for (const [ev, want] of cases) assert.deepEqual(voiceLogEntry(ev), want, JSON.stringify(ev));
  let log = [];
  for (let i = 0; i < 45; i++) log = pushLog(log, { label: 'You', text: String(i) }, new Date(2026, 0, 1, 9, 5));
  assert.equal(log.length, 40);
  assert.equal(log[0].text, '44');
  assert.equal(log[0].time, '09:05');
});

test('extra wake phrases are cleaned, and refused when the recogniser could not hear them', () => {
  assert.deepEqual(readAliases('Hey Buddy,, Okay  Ardun , '), { value: 'hey buddy, okay  ardun' });
  const why = (p) => ({ error: `“${p}” can't be heard: use 2 to 40 letters a–z and spaces (no digits, hyphens or accents)` });
  for (const [text, bad] of [['hey buddy!', 'hey buddy!'], ['x', 'x'], ['hey bot, hey bot2', 'hey bot2'],
    ['Café Bot', 'café bot'], ['hey-bot', 'hey-bot'], ['привет друг', 'привет друг'], ['hey ٥', 'hey ٥']]) {
    assert.deepEqual(readAliases(text), why(bad), text);
  }
  assert.equal(readAliases(Array.from({ length: 12 }, (_, i) => 'word ' + 'abcdefghijkl'[i]).join(',')).value.split(', ').length, 10);
  assert.equal(aliasText(' a ,, b,'), 'a, b');
});

test('studio voices: names, ids, the list limit and the saved record', () => {
  for (const [n, ok] of [['Mine', true], ['  ', false], ['A<b', false], ['a>b', false], ['a`b', false], ['Zoë', true]]) {
    assert.equal(studioNameOK(n), ok, n);
  }
  assert.match(newVoiceId(1_700_000_000_000, () => 0.5), /^v[0-9a-z]+i{4}$/);
  const list = Array.from({ length: 50 }, (_, i) => ({ id: 'v' + i }));
  const saved = saveStudioVoice(list, { id: 'new' });
  assert.equal(saved.length, 50);
  assert.equal(saved[0].id, 'new');
  assert.equal(saved.at(-1).id, 'v48', 'the oldest (last) voice is pushed out');
  assert.deepEqual(saveStudioVoice([{ id: 'a' }, { id: 'b', name: 'old' }], { id: 'b', name: 'new' }), [{ id: 'b', name: 'new' }, { id: 'a' }]);
  const rec = studioRecord({ ...STUDIO_DEFAULTS, name: '  Nia ', description: 'x'.repeat(400) }, 'v1');
  assert.equal(rec.name, 'Nia');
  assert.equal(rec.description.length, 300);
});

test('capabilities, usage, labels and the status lines', () => {
  const info = ttsInfo(null, { openaiKey: true });
  assert.equal(info.openaiVoices.length, 11);
  assert.deepEqual(info.openaiModels, ['gpt-4o-mini-tts', 'tts-1-hd', 'tts-1']);
  assert.equal(ttsInfo(undefined).elevenKey, false);
  assert.equal(usageLine({ used: 1200, limit: 10000, tier: 'free' }, 'en-US'), '1,200 / 10,000 characters (free)');
  assert.equal(usageLine({ used: 5, limit: 0 }), '');
  assert.equal(elevenLabels({ gender: 'female', accent: 'irish', descriptive: 'calm', use: 'narration' }), 'female · irish · calm · narration');
  assert.equal(pttLine({ wakeSupported: true }, { running: true }), 'speech recognition on this PC (offline)');
  assert.equal(pttLine({ wakeSupported: true }, { running: false, whisper: 'groq' }), 'Whisper via groq');
  assert.equal(pttLine({}, {}), 'add an OpenAI or Groq key in Settings');
  assert.equal(testSentence('Sam', 'Ardun'), 'Hi Sam, I’m Ardun. This is how I sound. Pretty nice, right?');
  assert.equal(testSentence('', 'Ardun', false), 'Hi, I’m Ardun. This is how I sound.');
});

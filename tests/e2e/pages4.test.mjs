// The automations, Zizo-Riri, focus and voice pages, the voice settings tab, the page's speech
// output and push-to-talk in Chromium against the development server. Speech output runs on a
// recording stand-in for Web Audio and the platform synthesis; push-to-talk records Chromium's
// fake microphone playing a WAV file (silence, or espeak-ng speech). Cloud transcription needs a
// cloud key, so `Transcribe` is answered in the page's network layer and never leaves it; every
// other call reaches the real back end. Each test leaves the rules, bees, focus timer and
// settings as it found them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { BASE, SKIP, api, devToken, openMain, recordCalls } from './helper.mjs';

const SHOTS = process.env.ARDUN_E2E_SHOTS;
const opts = { skip: SKIP, timeout: 120000 };
const VOICE_KEYS = ['ttsEngine', 'studioVoice', 'studioVoices', 'wakeAliases', 'voiceEnabled', 'speakReplies'];
let saved;
let work;

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `pages4-${name}.png`) });
}

// A headless Chromium with a fresh profile and extra flags.
async function launchWith(extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardun-e2e4-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--disable-quic', '--autoplay-policy=no-user-gesture-required', ...extra],
    viewport: { width: 1440, height: 900 },
    extraHTTPHeaders: { 'X-Dev-Token': devToken() },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return {
    page, errors, context,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function goTo(page, id) {
  await page.evaluate((id) => document.dispatchEvent(new CustomEvent('ardun:go', { detail: id })), id);
}

// Waits (up to 10 s) until cond() holds: request events reach the test after the page moved on.
async function until(cond) {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 50));
}

// Waits for an error toast holding `text`; a miss names the toasts that did show.
async function errToast(page, text) {
  try {
    return await page.waitForSelector(`.toast.err >> text=${text}`);
  } catch (err) {
    const shown = await page.locator('.toast .toast-msg').allTextContents().catch(() => []);
    throw new Error(`no error toast "${text}" (showing: ${JSON.stringify(shown)}): ${err.message}`);
  }
}

// ---- WAV files for the fake microphone

function wav(samples, rate) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(s, i * 2));
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// espeak-ng's speech with a second of silence before it and four after.
function speechWav(file) {
  const raw = path.join(work, 'raw.wav');
  execFileSync('espeak-ng', ['-a', '200', '-w', raw, 'Hey Ardun, what time is it in Dublin right now?']);
  const buf = fs.readFileSync(raw);
  const rate = buf.readUInt32LE(24);
  const at = buf.indexOf('data') + 8;
  const pcm = [];
  for (let i = at; i + 1 < buf.length; i += 2) pcm.push(buf.readInt16LE(i));
  fs.writeFileSync(file, wav([...Array(rate).fill(0), ...pcm, ...Array(rate * 4).fill(0)], rate));
}

// One browser for the tests that need no stand-ins, closed after the last of them.
let plain = null;
async function plainBrowser() {
  plain ??= await launchWith();
  return plain;
}

before(async () => {
  if (SKIP) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'ardun-e2e4-files-'));
  let s = await api('GetSettings');
  if (!s.setupDone) s = await api('CompleteSetup', 'Tester', 'Ardun', s.theme || 'light', '', false);
  saved = Object.fromEntries(VOICE_KEYS.map((k) => [k, s[k]]));
});
after(async () => {
  await plain?.close();
  if (saved) await api('UpdateSettings', saved);
  for (const r of (await api('RulesList').catch(() => [])) ?? []) if (String(r.name).startsWith('e2e ')) await api('RuleDelete', r.id);
  for (const b of (await api('BeesList').catch(() => [])) ?? []) if (String(b.name).startsWith('e2e ')) await api('BeeAction', b.id, 'remove');
  await api('FocusStop').catch(() => {});
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// ---- pages against the real back end

test('automations: editor payloads, the back end\'s refusals, webhook token, Fire event', opts, async () => {
  const b = await plainBrowser();
  try {
    const { page } = b;
    const saves = await recordCalls(page, 'RuleSave');
    await openMain(page);
    await goTo(page, 'automations');
    await page.waitForSelector('text=If this happens, then do that.');

    // A time rule with no time: the back end's words, and the dialog stays open.
    await page.click('button:has-text("New rule")');
    await page.fill('.dialog input[aria-label="Name"]', '  e2e timer  ');
    await page.selectOption('.dialog select[aria-label="When"]', 'time');
    await page.click('.dialog button:has-text("Save")');
    await errToast(page, "time trigger needs 'every' seconds or 'at' HH:MM");
    await page.fill('.dialog input[aria-label="Repeat every minutes"]', '0.5');
    await page.click('.dialog button:has-text("Save")');
    await errToast(page, "'every' must be between 60 seconds and 30 days");
    await page.fill('.dialog input[aria-label="Repeat every minutes"]', '2.5');
    await page.click('.dialog .chips button:has-text("Mon")');
    await page.click('.dialog .chips button:has-text("Wed")');
    await page.fill('.dialog textarea[aria-label="Only if (condition, optional JSON)"]', '{"field":"city"');
    await page.click('.dialog button:has-text("Save")');
    await errToast(page, 'Condition must be valid JSON');
    await page.fill('.dialog textarea[aria-label="Only if (condition, optional JSON)"]', '');
    await page.selectOption('.dialog select[aria-label="Action type"]', 'tool');
    await page.click('.dialog button:has-text("Save")');
    await errToast(page, 'action 1: tool name required');
    await page.selectOption('.dialog select[aria-label="Action type"]', 'notify');
    await page.fill('.dialog input[aria-label="Title"]', 'Stretch');
    await page.click('.dialog button:has-text("Add action")');
    await page.selectOption('.dialog .action-card >> nth=1 >> select[aria-label="Action type"]', 'prompt');
    await page.fill('.dialog textarea[aria-label="Prompt"]', 'Say hi');
    await shot(page, 'rule-editor');
    await page.click('.dialog button:has-text("Save")');
    await page.waitForSelector('.toast >> text=Automation saved');
    const last = saves.at(-1)[0];
    assert.equal(last.name, 'e2e timer');
    assert.deepEqual(last.trigger, { type: 'time', every: 150, weekdays: [1, 3] });
    assert.deepEqual(last.actions, [{ type: 'notify', title: 'Stretch' }, { type: 'prompt', prompt: 'Say hi' }]);
    assert.equal('condition' in last, false);
    await page.waitForSelector('.rule-item:has-text("e2e timer") >> text=every 150 s');
    await page.waitForSelector('.rule-item:has-text("e2e timer") >> text=2 actions');

    // An event rule fired by hand: bad JSON keeps the dialog, then one rule runs.
    const id = (await api('RuleSave', { name: 'e2e arrival', enabled: true, mode: 'safe', trigger: { type: 'event', event: 'arrived_home' },
      actions: [{ type: 'notify', title: 'Welcome {{name}}' }] })).id;
    await page.click('button:has-text("Fire event")');
    await page.fill('.dialog input[aria-label="Event name"]', ' arrived_home ');
    await page.fill('.dialog textarea[aria-label="Payload (JSON object)"]', '{name:');
    await page.click('.dialog button:has-text("Fire")');
    await errToast(page, 'Payload must be valid JSON');
    await page.fill('.dialog textarea[aria-label="Payload (JSON object)"]', '{"name":"Ziz"}');
    await page.click('.dialog button:has-text("Fire")');
    await page.waitForSelector('.toast >> text=1 rule triggered');
    await page.waitForFunction(async (id) => {
      const r = await fetch('/dev-token').then((x) => x.json());
      const rules = await fetch('/api/RulesList', { method: 'POST', headers: { 'X-Dev-Token': r.token, 'Content-Type': 'application/json' }, body: '[]' }).then((x) => x.json());
      return rules.result.find((x) => x.id === id)?.runs >= 1;
    }, id, { timeout: 20000 });

    // A webhook rule shows its address and a masked token until revealed.
    const hook = await api('RuleSave', { name: 'e2e hook', enabled: true, mode: 'safe', trigger: { type: 'webhook' }, actions: [{ type: 'notify', title: 'Hook' }] });
    await goTo(page, 'chat');
    await goTo(page, 'automations');
    const row = page.locator('.rule-item', { hasText: 'e2e hook' });
    await row.locator('text=POST http://127.0.0.1').waitFor();
    const token = (await api('RulesList')).find((r) => r.id === hook.id).trigger.token;
    assert.ok(token && token.length >= 16);
    assert.equal((await row.textContent()).includes(token), false, 'the token is masked');
    await row.locator('button:has-text("Reveal")').click();
    await row.locator(`text=${token}`).waitFor();
    await shot(page, 'automations');

    // Switching the stored webhook rule to an event and back drops the token from the edited
    // record; the stored token survives the save.
    await row.locator('button:has-text("Edit")').click();
    await page.selectOption('.dialog select[aria-label="When"]', 'event');
    await page.selectOption('.dialog select[aria-label="When"]', 'webhook');
    await page.click('.dialog button:has-text("Save")');
    await page.waitForSelector('.toast >> text=Automation saved');
    assert.deepEqual(saves.at(-1)[0].trigger, { type: 'webhook' });
    assert.equal('webhookUrl' in saves.at(-1)[0], false);
    assert.equal((await api('RulesList')).find((r) => r.id === hook.id).trigger.token, token);

    // Run now toasts the log titled with the name; delete asks first.
    await page.locator('.rule-item', { hasText: 'e2e arrival' }).locator('button:has-text("Run now")').click();
    await page.waitForSelector('.toast:has-text("e2e arrival")');
    await page.locator('.rule-item', { hasText: 'e2e hook' }).locator('button:has-text("Delete")').click();
    await page.click('.dialog button:has-text("Cancel")');
    assert.ok((await api('RulesList')).some((r) => r.id === hook.id));
    await page.locator('.rule-item', { hasText: 'e2e hook' }).locator('button:has-text("Delete")').click();
    await page.click('.dialog button.danger:has-text("Delete")');
    await page.waitForSelector('.rule-item:has-text("e2e hook")', { state: 'detached' });
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.goto('about:blank');
  }
});

test('Zizo-Riri: templates, the saved interval, row buttons and a declined removal', opts, async () => {
  for (const x of (await api('BeesList')) ?? []) await api('BeeAction', x.id, 'remove');
  const b = await plainBrowser();
  try {
    const { page } = b;
    const saves = await recordCalls(page, 'BeeSave');
    await openMain(page);
    await goTo(page, 'bees');
    await page.waitForSelector('text=No Zizo-Riri yet. Start from a template:');
    await shot(page, 'bees-empty');
    await page.click('.bee-template:has-text("Reminder Bee")');
    assert.equal(await page.inputValue('.dialog input[aria-label="Run every (minutes)"]'), '15');
    await page.fill('.dialog input[aria-label="Name"]', ' e2e Reminder Bee ');
    await page.click('.dialog button[role="switch"][aria-label="Start immediately"]');
    await page.click('.dialog button:has-text("Create")');
    await page.waitForSelector('.toast >> text=Rero-Dod created');
    const sent = saves.at(-1)[0];
    assert.deepEqual({ ...sent, task: undefined }, { id: '', name: 'e2e Reminder Bee', task: undefined, intervalSec: 900, mode: 'safe', color: '#FFE29A', start: false });
    const row = page.locator('.bee-row', { hasText: 'e2e Reminder Bee' });
    await row.locator('text=every 15 min').waitFor();
    await row.locator('.tag:has-text("paused")').waitFor();
    assert.deepEqual(await row.locator('.row button').allTextContents(), ['Start', 'Stop', 'Run now', 'Edit', 'Logs', 'Remove']);

    // Edit to 1.5 minutes: 90 seconds, shown as every 90 s.
    await row.locator('button:has-text("Edit")').click();
    await page.fill('.dialog input[aria-label="Run every (minutes)"]', '1.5');
    await page.click('.dialog .swatch-btn >> nth=2');
    await page.click('.dialog button:has-text("Save")');
    await page.waitForSelector('.toast >> text=Rero-Dod saved');
    assert.equal(saves.at(-1)[0].intervalSec, 90);
    assert.equal(saves.at(-1)[0].color, '#D6CCFF');
    await row.locator('text=every 90 s').waitFor();

    // Opened again, the field shows the exact minutes, so saving another change keeps 90 s.
    await row.locator('button:has-text("Edit")').click();
    assert.equal(await page.inputValue('.dialog input[aria-label="Run every (minutes)"]'), '1.5');
    await page.fill('.dialog textarea[aria-label="Task"]', 'Check my reminders for the next two hours.');
    const before = saves.length;
    await page.click('.dialog button:has-text("Save")');
    await until(() => saves.length > before);
    assert.equal(saves.at(-1)[0].intervalSec, 90);
    await row.locator('text=Check my reminders for the next two hours.').waitFor();
    await row.locator('text=every 90 s').waitFor();

    // Stop: only Start remains of the pair.
    await row.locator('button:has-text("Stop")').click();
    await row.locator('.tag:has-text("stopped")').waitFor();
    assert.deepEqual(await row.locator('.row button').allTextContents(), ['Start', 'Run now', 'Edit', 'Logs', 'Remove']);
    await row.locator('button:has-text("Logs")').click();
    await page.waitForSelector('.dialog >> text=No runs yet');
    await page.click('.dialog button:has-text("Close")');
    await row.locator('button:has-text("Remove")').click();
    await page.waitForSelector('.dialog >> text=“e2e Reminder Bee” and its logs will be deleted.');
    await page.click('.dialog button:has-text("Cancel")');
    assert.equal((await api('BeesList')).length, 1);
    await shot(page, 'bees');
    await row.locator('button:has-text("Remove")').click();
    await page.click('.dialog button.danger:has-text("Remove")');
    await page.waitForSelector('text=No Zizo-Riri yet. Start from a template:');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.goto('about:blank');
  }
});

test('focus: the clock, the length clamps and a session from start to end', opts, async () => {
  await api('FocusStop').catch(() => {});
  const b = await plainBrowser();
  try {
    const { page } = b;
    await openMain(page);
    await goTo(page, 'focus');
    const clock = () => page.textContent('.focus-clock');
    await page.waitForSelector('.focus-tag >> text=Ready');
    assert.equal(await clock(), '25:00');
    for (const [typed, want, shown] of [['500', '180', '180:00'], ['0', '25', '25:00'], ['', '25', '25:00'], ['7', '7', '07:00']]) {
      await page.fill('input[aria-label="Custom length (minutes)"]', typed);
      await page.press('input[aria-label="Custom length (minutes)"]', 'Tab');
      assert.equal(await page.inputValue('input[aria-label="Custom length (minutes)"]'), want, typed);
      assert.equal(await clock(), shown, typed);
    }
    await page.click('[aria-label="Session length"] button:has-text("50 min")');
    assert.equal(await clock(), '50:00');
    await page.waitForSelector('text=A 50-minute focus session with a 5-minute break.');
    await page.fill('input[aria-label="What are you working on?"]', '   ');
    await page.click('button:has-text("Start focus")');
    await page.waitForSelector('.focus-tag >> text=Focus');
    await page.waitForSelector('text=Notifications are muted while you work.');
    assert.equal((await api('FocusState')).label ?? '', '');
    assert.equal(await page.isDisabled('input[aria-label="Custom length (minutes)"]'), true);
    await page.waitForFunction(() => /^4\d:\d\d$/.test(document.querySelector('.focus-clock').textContent));
    await page.click('button:has-text("Pause")');
    await page.waitForSelector('.focus-tag >> text=Paused');
    const paused = await clock();
    await page.waitForTimeout(1300);
    assert.equal(await clock(), paused, 'a paused clock stands still');
    await shot(page, 'focus');
    await page.click('button:has-text("Resume")');
    await page.waitForSelector('.focus-tag >> text=Focus');
    await page.click('button:has-text("End session")');
    await page.click('.dialog button.danger:has-text("End session")');
    await page.waitForSelector('.focus-tag >> text=Ready');
    assert.equal((await api('FocusState')).status, 'idle');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.goto('about:blank');
  }
});

// ---- speech output on a recording stand-in for Web Audio and the platform synthesis

// Installed before the page's scripts: `window.__audio` records the graph and the clips played
// (a clip "plays" for its decoded duration, 0.3 s, then ends); `window.__synth` records what
// the platform synthesis said (each utterance ends after 50 ms unless cancelled, and a
// cancelled one never reports its end, as happens on some platforms).
function fakeAudio() {
  const log = { nodes: [], starts: [], stops: 0 };
  class Param {
    constructor(v) {
      this.value = v;
    }
    setTargetAtTime(v) {
      this.value = v;
    }
  }
  class Node {
    constructor(kind) {
      this.kind = kind;
      log.nodes.push(this);
    }
    connect() {}
    disconnect() {}
  }
  class Source extends Node {
    constructor() {
      super('source');
      this.playbackRate = new Param(1);
      this.timer = 0;
    }
    start() {
      if (this.loop) return;
      log.starts.push({ rate: this.playbackRate.value, at: Date.now() });
      this.timer = setTimeout(() => this.onended?.(), (this.buffer.duration * 1000) / this.playbackRate.value);
    }
    stop() {
      clearTimeout(this.timer);
      log.stops++;
      setTimeout(() => this.onended?.(), 0);
    }
  }
  class Ctx {
    constructor() {
      this.sampleRate = 8000;
      this.currentTime = 0;
      this.state = 'running';
      this.destination = new Node('destination');
    }
    decodeAudioData() {
      return Promise.resolve({ duration: 0.3, getChannelData: () => new Float32Array(8) });
    }
    createBuffer(ch, len) {
      return { duration: len / 8000, getChannelData: () => new Float32Array(len) };
    }
    createBufferSource() {
      return new Source();
    }
    createBiquadFilter() {
      const n = new Node('biquad');
      n.frequency = new Param(0);
      n.gain = new Param(0);
      n.Q = new Param(1);
      return n;
    }
    createGain() {
      const n = new Node('gain');
      n.gain = new Param(1);
      return n;
    }
    createAnalyser() {
      const n = new Node('analyser');
      n.getFloatTimeDomainData = (a) => a.fill(0.1);
      return n;
    }
    createConvolver() {
      return new Node('convolver');
    }
    resume() {
      return Promise.resolve();
    }
  }
  window.AudioContext = Ctx;
  window.__audio = log;
  const said = [];
  const pending = new Set();
  window.__synth = said;
  const synth = {
    speaking: false,
    getVoices: () => [],
    speak(u) {
      said.push(u.text);
      const t = setTimeout(() => {
        pending.delete(t);
        u.onend?.();
      }, 50);
      pending.add(t);
    },
    cancel() {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    },
  };
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
}

// A page with the stand-ins, the speech module's hooks counted in `window.__hooks`, and every
// VoiceSpeaking report recorded (and passed on to the back end).
async function speechPage(b, ttsAnswer) {
  const { page } = b;
  await page.addInitScript(fakeAudio);
  const reports = await recordCalls(page, 'VoiceSpeaking');
  const tts = [];
  let inFlight = 0;
  let most = 0;
  await page.route('**/api/TTSSpeak', async (route) => {
    const args = JSON.parse(route.request().postData());
    tts.push(args);
    inFlight++;
    most = Math.max(most, inFlight);
    const answer = await ttsAnswer(args);
    inFlight--;
    if (answer === 'backend') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await openMain(page);
  await page.evaluate(async () => {
    const v = await import('/js/core/speech.js');
    window.__hooks = { start: 0, end: 0, errors: [] };
    v.hooks({ onStart: () => window.__hooks.start++, onEnd: () => window.__hooks.end++, onError: (m) => window.__hooks.errors.push(m) });
    window.__voice = v;
  });
  return { page, reports, tts, most: () => most };
}

const CLIP = { result: 'data:audio/mpeg;base64,SUQzAwAAAAAA' };
const slow = (ms) => () => new Promise((r) => setTimeout(() => r(CLIP), ms));

test('speech output streams sentences, at most two in synthesis, and opens the follow-up near the end', opts, async () => {
  const b = await launchWith();
  try {
    const { page, reports, tts, most } = await speechPage(b, slow(150));
    const result = await page.evaluate(async () => {
      const v = window.__voice;
      v.configureVoice({ engine: 'openai', openaiVoice: 'coral', openaiStyle: 'Be kind.', toneMode: 'calm' });
      const s = v.createSpeechStream({ followUp: true });
      s.push('Hello there. How are');
      s.push(' you today? I am fine. Really');
      await s.finish('Hello there. How are you today? I am fine. Really fine.');
      return { hooks: window.__hooks, starts: window.__audio.starts.length, synth: window.__synth.length };
    });
    assert.deepEqual(tts.map((a) => a[1]), ['Hello there.', 'How are you today?', 'I am fine.', 'Really fine.']);
    assert.ok(most() <= 2, `at most two requests in flight, saw ${most()}`);
    assert.deepEqual(tts[1].slice(0, 2).concat(tts[1].slice(2, 4)), ['openai', 'How are you today?', 'coral', 1]);
    assert.match(tts[1][4], /^Be kind\. Speak calmly/);
    assert.match(tts[1][4], /question/);
    assert.equal(result.starts, 4);
    assert.equal(result.synth, 0);
    assert.deepEqual(result.hooks, { start: 1, end: 1, errors: [] });
    assert.deepEqual(reports[0], [true, 'Hello there.', false]);
    assert.ok(reports.some((r) => r[0] === true && r[1] === 'Hello there. How are you today? I am fine.'), 'the listener hears the reply grow');
    await until(() => reports.some((r) => r[0] === false));
    await new Promise((r) => setTimeout(r, 300));
    const offs = reports.filter((r) => r[0] === false);
    assert.deepEqual(offs, [[false, 'Really fine.', true]], 'one off report, near the end, opening the follow-up');

    // A studio voice: the rate is divided by the pitch shift, which playback applies again.
    tts.length = 0;
    await page.evaluate(async () => {
      await window.__voice.speak('Hi there.', { engine: 'studio', studio: { base: 'Nobody', pitch: 1.5, timbre: 1.2, rate: 1.2, warmth: 0.5, brightness: -0.2, room: 0.3, breathiness: 0.4 } });
    });
    assert.equal(tts[0][0], 'studio');
    assert.ok(Math.abs(tts[0][3] - 1.2 / 1.8) < 1e-9);
    const graph = await page.evaluate(() => ({
      rate: window.__audio.starts.at(-1).rate,
      gains: window.__audio.nodes.filter((n) => n.kind === 'biquad').slice(-4).map((n) => [n.type, n.frequency.value, n.gain.value]),
      convolver: window.__audio.nodes.some((n) => n.kind === 'convolver'),
    }));
    assert.ok(Math.abs(graph.rate - 1.8) < 1e-9);
    assert.deepEqual(graph.gains.slice(0, 3), [['lowshelf', 260, 4.5], ['highshelf', 3800, -1.8], ['peaking', 2400, -0.6000000000000001]]);
    assert.equal(graph.gains[3][0], 'bandpass');
    assert.equal(graph.convolver, true);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test('a slow spoken turn starts with a filler; text that cleans to nothing is never spoken', opts, async () => {
  const b = await launchWith();
  try {
    const { page, reports, tts } = await speechPage(b, slow(20));
    await page.evaluate(async () => {
      const v = window.__voice;
      v.configureVoice({ engine: 'openai' });
      const s = v.createSpeechStream({ followUp: true });
      await new Promise((r) => setTimeout(r, 1500));
      s.push('Here is the answer.');
      await s.finish();
    });
    assert.equal(tts.length, 2);
    assert.ok(['Hmm, let me think…', 'One sec…', 'Let me think about that…', 'Okay, thinking…'].includes(tts[0][1]), tts[0][1]);
    assert.equal(tts[1][1], 'Here is the answer.');
    await until(() => reports.length > 0);
    assert.deepEqual(reports[0].slice(0, 1), [true]);
    await new Promise((r) => setTimeout(r, 300));
    const before = reports.length;
    const quick = await page.evaluate(async () => {
      const t = Date.now();
      await window.__voice.speak('| a | b |\n|---|---|\n🎉🎉');
      return { ms: Date.now() - t, hooks: window.__hooks };
    });
    assert.equal(reports.length, before, 'nothing reported for an empty text');
    assert.deepEqual(quick.hooks, { start: 1, end: 1, errors: [] });
  } finally {
    await b.close();
  }
});

test('a failing service falls back to the system voice once; stop ends a stream at once', opts, async () => {
  const b = await launchWith();
  try {
    // The first clip fails in the back end's own words (no key): the rest is spoken by the
    // system voice, the error is shown once and the follow-up window stays shut.
    const { page, reports, tts } = await speechPage(b, async (args) => (args[1].startsWith('One') ? { error: 'add your OpenAI API key in Settings > Models (or a speech key in Settings > Voice)' } : CLIP));
    const r = await page.evaluate(async () => {
      const v = window.__voice;
      v.configureVoice({ engine: 'openai' });
      await v.speak('One two. Three four. Five six.', { followUp: true });
      return { synth: window.__synth.slice(), hooks: window.__hooks, starts: window.__audio.starts.length };
    });
    assert.deepEqual(r.synth, ['One two.', 'Three four.', 'Five six.']);
    assert.equal(r.starts, 0);
    assert.deepEqual(r.hooks.errors, ['add your OpenAI API key in Settings > Models (or a speech key in Settings > Voice)']);
    await until(() => reports.some((x) => x[0] === false));
    assert.deepEqual(reports.filter((x) => x[0] === false), [[false, '', false]]);

    // Stop while the first clip plays: it stops, onEnd runs once, the end promise settles and
    // the clips still in synthesis are never played.
    const stopped = await page.evaluate(async () => {
      const v = window.__voice;
      window.__hooks.start = 0;
      window.__hooks.end = 0;
      const startsBefore = window.__audio.starts.length;
      const s = v.createSpeechStream({});
      s.push('Alpha beta. Gamma delta. Epsilon zeta.');
      const done = s.finish();
      while (window.__audio.starts.length === startsBefore) await new Promise((r) => setTimeout(r, 10));
      v.stopSpeaking();
      await done;
      await new Promise((r) => setTimeout(r, 700));
      return { hooks: window.__hooks, played: window.__audio.starts.length - startsBefore, stops: window.__audio.stops, speaking: v.speaking() };
    });
    assert.deepEqual({ start: stopped.hooks.start, end: stopped.hooks.end }, { start: 1, end: 1 });
    assert.equal(stopped.played, 1);
    assert.ok(stopped.stops >= 1);
    assert.equal(stopped.speaking, false);
    await until(() => reports.filter((x) => x[0] === false).length === 2);
    assert.deepEqual(reports.at(-1), [false, '', false]);

    // A system utterance whose end event is lost is finished by a stop.
    const lost = await page.evaluate(async () => {
      const v = window.__voice;
      v.configureVoice({ engine: 'system' });
      window.speechSynthesis.speak = (u) => window.__synth.push(u.text); // never ends
      const p = v.speak('This never ends.');
      await new Promise((r) => setTimeout(r, 100));
      v.stopSpeaking();
      return Promise.race([p.then(() => 'settled'), new Promise((r) => setTimeout(() => r('stuck'), 2000))]);
    });
    assert.equal(lost, 'settled');
  } finally {
    await b.close();
  }
});

// ---- push-to-talk with Chromium's fake microphone

// Installed before the page's scripts: every microphone stream handed out is kept in
// `window.__mics`, so a test can check that all its tracks were stopped. While
// `window.__micHold` is a promise, an opened microphone is handed out only when it settles (a
// slow permission prompt); `window.__recStarts` counts the recorders started.
function keepMics() {
  window.__mics = [];
  window.__micHold = null;
  window.__recStarts = 0;
  const md = navigator.mediaDevices;
  const get = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => {
    const s = await get(c);
    window.__mics.push(s);
    await window.__micHold;
    return s;
  };
  window.__micsLive = () => window.__mics.flatMap((s) => s.getTracks()).filter((t) => t.readyState !== 'ended').length;
  const start = MediaRecorder.prototype.start;
  MediaRecorder.prototype.start = function (...args) {
    window.__recStarts++;
    return start.apply(this, args);
  };
}

async function micPage(wavFile, { noSynthesis = false } = {}) {
  const b = await launchWith(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wavFile}`]);
  const { page } = b;
  await page.addInitScript(keepMics);
  if (noSynthesis) await page.addInitScript(() => Object.defineProperty(window, 'speechSynthesis', { value: undefined, configurable: true }));
  const transcribe = { calls: [], answer: { result: '' } };
  await page.route('**/api/Transcribe', async (route) => {
    transcribe.calls.push(JSON.parse(route.request().postData()));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(transcribe.answer) });
  });
  await openMain(page);
  await goTo(page, 'voice');
  await page.waitForSelector('text=Always-on wake word');
  return { b, page, transcribe };
}

const micsOpened = (page) => page.evaluate(() => window.__mics.length);
const micsLive = (page) => page.evaluate(() => window.__micsLive());
const TALK = '.talk-btn';

async function startTalk(page) {
  const before = await micsOpened(page);
  await page.click(TALK);
  await page.waitForFunction((n) => window.__mics.length > n, before);
  await page.waitForSelector(`${TALK} >> text=Listening… (click to stop)`);
}

test('push-to-talk on silence sends nothing, and every way out releases the microphone', opts, async () => {
  const silence = path.join(work, 'silence.wav');
  fs.writeFileSync(silence, wav(Array(16000 * 2).fill(0), 16000));
  const { b, page, transcribe } = await micPage(silence, { noSynthesis: true });
  try {
    // Nobody speaks: the recording ends by itself and nothing is sent.
    await startTalk(page);
    await page.waitForSelector('.voice-entry:has-text("Nothing heard")', { timeout: 30000 });
    await page.waitForSelector(`${TALK} >> text=Talk to`);
    assert.equal(transcribe.calls.length, 0);
    assert.equal(await micsLive(page), 0);
    await shot(page, 'voice');

    // A second press ends the recording early.
    await startTalk(page);
    await page.click(TALK);
    await page.waitForSelector(`${TALK} >> text=Talk to`);
    assert.equal(await micsLive(page), 0);

    // The page hidden, and the window closing, end it without sending.
    const aborts = [
      ['recording aborted: the page was hidden', () => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
        delete document.visibilityState;
      }],
      ['recording aborted: the window is closing', () => window.dispatchEvent(new Event('pagehide'))],
    ];
    for (const [text, fire] of aborts) {
      await startTalk(page);
      await page.evaluate(fire);
      await errToast(page, text);
      await page.waitForSelector(`${TALK} >> text=Talk to`);
      assert.equal(await micsLive(page), 0, text);
    }

    // While the microphone is still opening: a second press, the page hidden or the window
    // closing is kept; once it is open it closes again, no recorder starts and nothing is sent.
    const entries = () => page.locator('.voice-entry').count();
    const waits = [
      ['a second press', () => page.click(TALK), (n) => page.waitForFunction((n) => document.querySelectorAll('.voice-entry').length > n, n)],
      ...aborts.map(([text, fire]) => [text, () => page.evaluate(fire), () => errToast(page, text)]),
    ];
    for (const [what, act, shows] of waits) {
      await page.evaluate(() => {
        window.__micHold = new Promise((r) => (window.__micRelease = r));
      });
      const starts = await page.evaluate(() => window.__recStarts);
      const logged = await entries();
      await startTalk(page);
      await act();
      await page.evaluate(() => window.__micRelease());
      await shows(logged);
      await page.waitForSelector(`${TALK} >> text=Talk to`);
      assert.equal(await micsLive(page), 0, what);
      assert.equal(await page.evaluate(() => window.__recStarts), starts, what);
    }
    await page.evaluate(() => {
      window.__micHold = null;
    });

    // A recorder that cannot start closes the microphone too.
    await page.evaluate(() => {
      MediaRecorder.prototype.start = () => {
        throw new Error('no codec');
      };
    });
    await page.click(TALK);
    await errToast(page, 'Recording could not start: no codec');
    assert.equal(await micsLive(page), 0);
    assert.equal(transcribe.calls.length, 0);

    // Without the platform's speech engine the voice tab says so.
    await page.click('button:has-text("Voice settings")');
    await page.waitForSelector('.settings-page .tabs button.on >> text=Voice & listening');
    await page.waitForSelector('text=This window has no built-in speech engine');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

test('push-to-talk on speech sends the recording to Transcribe and the words to the chat', opts, async () => {
  const speech = path.join(work, 'speech.wav');
  speechWav(speech);
  const { b, page, transcribe } = await micPage(speech);
  try {
    // A failed transcription is shown in the back end's words and the microphone is closed.
    transcribe.answer = { error: 'add an OpenAI or Groq API key to use voice transcription' };
    await startTalk(page);
    await errToast(page, 'add an OpenAI or Groq API key to use voice transcription');
    assert.equal(await micsLive(page), 0);
    assert.equal(transcribe.calls.length, 1);
    const [audio, mime] = transcribe.calls[0];
    assert.equal(mime, 'audio/webm');
    assert.ok(Buffer.from(audio, 'base64').length >= 1200);

    transcribe.answer = { result: 'Hey Ardun, what time is it' };
    await startTalk(page);
    await page.waitForSelector('.msg.user >> text=what time is it', { timeout: 30000 });
    assert.equal(transcribe.calls.length, 2);
    assert.equal(await micsLive(page), 0);
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

// With the back end's recogniser running, the talk buttons use its one-time listen. It keeps one
// listen pending at a time, so a second press while one runs must not ask again: the first would
// be replaced and wait out its timeout. `Voice` and `Init` say the recogniser runs, and
// `VoiceListenOnce` answers only when the test lets it.
test('with the back end listening, a second press joins the running listen', opts, async () => {
  const b = await launchWith();
  const { page } = b;
  try {
    await page.route('**/api/Init', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.result = { ...body.result, wakeSupported: true, voiceRunning: true };
      await route.fulfill({ response: res, json: body });
    });
    await page.route('**/api/Voice', (route) => route.fulfill({ json: { result: { supported: true, running: true, wakeWords: ['hey ardun'] }, error: '' } }));
    const listens = [];
    await page.route('**/api/VoiceListenOnce', async (route) => {
      const heard = await new Promise((r) => listens.push(r));
      await route.fulfill({ json: { result: heard, error: '' } });
    });
    await openMain(page);

    const presses = [
      ['voice', TALK, 'Hey Ardun, how far away is the moon', '.msg.user >> text=how far away is the moon'],
      ['chat', 'button[aria-label="Speak"]', '', 'text=I didn’t catch that'],
    ];
    for (const [id, button, heard, shows] of presses) {
      await goTo(page, id);
      const asked = listens.length;
      await page.click(button);
      await until(() => listens.length > asked);
      await page.click(button);
      listens[asked](heard);
      await page.waitForSelector(shows);
      assert.equal(listens.length, asked + 1, id);
    }
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});

// ---- the voice settings tab against the real back end

test('voice tab: a refused save shows the stored value again', opts, async () => {
  const b = await plainBrowser();
  const { page } = b;
  try {
    await openMain(page);
    await goTo(page, 'settings');
    await page.click('.settings-page .tabs button[data-tab="voice"]');
    await page.waitForSelector('text=How replies are spoken');
    let refused = 0;
    await page.route('**/api/UpdateSettings', (route) => {
      refused++;
      return route.fulfill({ json: { result: null, error: 'e2e: the value was refused' } });
    });
    const tab = '.settings-page .voice-tab';
    // The first choice group is the engine's, the last the interruptions'.
    const chosen = (seg) => () => seg().locator('button.on').textContent();
    const other = (seg) => () => seg().locator('button:not(.on)').first().click();
    const engine = () => page.locator(`${tab} .seg`).first();
    const bargeIn = () => page.locator(`${tab} .seg`).last();
    const pitch = `${tab} input[aria-label="Pitch"]`;
    const aloud = `${tab} button[role="switch"][aria-label="Read every reply aloud"]`;
    const cases = [
      ['engine', chosen(engine), other(engine)],
      ['pitch slider', () => page.inputValue(pitch), () => page.fill(pitch, '0.5')],
      ['interruptions', chosen(bargeIn), other(bargeIn)],
      ['switch', () => page.getAttribute(aloud, 'aria-checked'), () => page.click(aloud)],
    ];
    for (const [what, read, change] of cases) {
      const stored = await read();
      const before = refused;
      await change();
      await until(() => refused > before);
      await errToast(page, 'e2e: the value was refused');
      for (let i = 0; i < 100 && (await read()) !== stored; i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(await read(), stored, what);
    }
    assert.deepEqual(b.errors, []);
  } finally {
    await page.unroute('**/api/UpdateSettings');
    await b.page.goto('about:blank');
  }
});

test('voice tab: key prompts, studio voices and presets, wake phrases', opts, async () => {
  await api('UpdateSettings', { studioVoices: [], studioVoice: '', wakeAliases: '', ttsEngine: 'system' });
  const b = await plainBrowser();
  try {
    const { page } = b;
    const keyCalls = await recordCalls(page, 'TTSSetOpenAIKey');
    await openMain(page);
    await goTo(page, 'settings');
    await page.click('.settings-page .tabs button[data-tab="voice"]');
    await page.waitForSelector('text=How replies are spoken');

    // The speech key prompt: cancel does nothing; an empty key removes the speech key.
    await page.click('button:has-text("Add speech key")');
    await page.waitForSelector('.dialog >> text=OpenAI speech key');
    await page.click('.dialog button:has-text("Cancel")');
    await page.click('button:has-text("Add speech key")');
    await page.click('.dialog button:has-text("OK")');
    await page.waitForSelector('.toast >> text=Speech key removed — the Models key is used');
    assert.deepEqual(keyCalls, [['']]);
    await page.click('button:has-text("Add API key")');
    await page.waitForSelector('.dialog >> text=ElevenLabs API key');
    await page.click('.dialog button:has-text("Cancel")');

    // A built-in preset chosen stays chosen.
    await page.locator('.voice-row[data-studio="preset-velvet"] button:has-text("Use")').click();
    await page.waitForSelector('.toast >> text=Velvet selected');
    let s = await api('GetSettings');
    assert.equal(s.studioVoice, 'preset-velvet');
    assert.equal(s.ttsEngine, 'studio');
    await page.locator('.voice-row[data-studio="preset-velvet"] >> text=in use').waitFor();

    // The studio editor: the limits of its fields, the designer, a refused name, a saved voice.
    await page.click('button:has-text("Create a voice")');
    await page.waitForSelector('.dialog >> text=Create a voice');
    await page.fill('.dialog input[aria-label="Voice name"]', 'x'.repeat(60));
    assert.equal((await page.inputValue('.dialog input[aria-label="Voice name"]')).length, 40);
    assert.equal(await page.getAttribute('.dialog textarea[aria-label="Description"]', 'maxlength'), '300');
    await page.fill('.dialog textarea[aria-label="Description"]', 'a warm, slightly breathy young woman, speaks fast');
    await page.click('.dialog button:has-text("Design from description")');
    assert.equal(await page.inputValue('.dialog input[aria-label="Pitch"]'), '1.35');
    // The slider snaps to its step; the working copy keeps the designed value.
    assert.equal(await page.textContent('.dialog .set-slider:has(input[aria-label="Breathiness"]) .slider-value'), '0.27');
    await page.click('.dialog button:has-text("Stop")');
    await page.fill('.dialog input[aria-label="Voice name"]', 'Mi<a');
    await page.click('.dialog button:has-text("Save & use")');
    await errToast(page, 'Give the voice a name (no < > `)');
    await page.fill('.dialog input[aria-label="Voice name"]', 'e2e Nia');
    await page.click('.dialog button:has-text("Save & use")');
    await page.waitForSelector('.toast >> text=e2e Nia saved');
    s = await api('GetSettings');
    assert.equal(s.studioVoices.length, 1);
    assert.equal(s.studioVoices[0].name, 'e2e Nia');
    assert.equal(s.studioVoices[0].pitch, 1.35);
    assert.equal(s.studioVoices[0].breathiness, 0.27);
    assert.equal(s.studioVoice, s.studioVoices[0].id);
    assert.match(s.studioVoice, /^v[0-9a-z]+$/);
    await shot(page, 'voice-tab');

    // Deleting the selected voice selects the first preset.
    await page.click('.voice-row button[aria-label="Edit e2e Nia"]');
    await page.click('.dialog button.danger:has-text("Delete")');
    await page.waitForSelector('.dialog >> text=“e2e Nia” will be removed.');
    await page.click('.dialog >> nth=-1 >> button.danger:has-text("Delete")');
    await page.waitForSelector('.voice-row:has-text("e2e Nia")', { state: 'detached' });
    s = await api('GetSettings');
    assert.deepEqual(s.studioVoices, []);
    assert.equal(s.studioVoice, 'preset-ardun');

    // Wake phrases: cleaned and saved; a phrase with a mark is refused and nothing is saved.
    const alias = 'input[aria-label="Extra wake phrases"]';
    await page.fill(alias, 'Hey Buddy,, Okay Ardun , ');
    await page.press(alias, 'Tab');
    // The field shows the cleaned phrases once the save is done; typing before that would be
    // overwritten (a toast alone cannot tell: "e2e Nia saved" may still be showing).
    await page.waitForFunction((sel) => document.querySelector(sel)?.value === 'hey buddy, okay ardun', alias);
    assert.equal((await api('GetSettings')).wakeAliases, 'hey buddy, okay ardun');
    await page.fill(alias, 'hey buddy!');
    await page.press(alias, 'Tab');
    await errToast(page, 'use 2 to 40 letters a–z and spaces');
    assert.equal((await api('GetSettings')).wakeAliases, 'hey buddy, okay ardun');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.page.goto('about:blank');
  }
});

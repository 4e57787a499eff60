import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  cardButtons, hidden, isReady, missingVision, modelOptions, offersModels, pullPercent, statusLine, statusTag,
} from '../../frontend/src/js/pages/providers/providers_logic.js';

test('status tags', () => {
  const cases = [
    [{ status: 'ok' }, 'Connected', 'on'],
    [{ status: 'error', hasKey: true }, 'Problem', 'bad'],
    [{ status: '', hasKey: true }, 'Not checked', ''],
    [{ status: 'checking', local: true, configured: true }, 'Not checked', ''],
    [{ local: true }, 'Not running', 'off'],
    [{}, 'Not connected', 'off'],
  ];
  for (const [row, text, kind] of cases) assert.deepEqual(statusTag(row), { text, kind }, JSON.stringify(row));
});

test('the brisel and ardun rows are hidden', () => {
  assert.equal(hidden({ id: 'brisel' }), true);
  assert.equal(hidden({ id: 'ardun' }), true);
  assert.equal(hidden({ id: 'openai' }), false);
});

test('ready: a working row, or a configured enabled keyless row without an error', () => {
  assert.equal(isReady([]), false);
  assert.equal(isReady([{ status: 'ok' }]), true);
  assert.equal(isReady([{ configured: true, enabled: true, needsKey: false }]), true);
  assert.equal(isReady([{ configured: true, enabled: true, needsKey: false, status: 'error' }]), false);
  assert.equal(isReady([{ configured: true, enabled: true, needsKey: true }]), false);
});

test('the card line: the error text, the model in use, else the description', () => {
  assert.deepEqual(statusLine({ id: 'groq', status: 'error', statusText: 'HTTP 401: bad key' }), { text: 'HTTP 401: bad key', bad: true });
  assert.deepEqual(statusLine({ id: 'groq', status: 'ok', defaultModel: 'm1' }, { defaultModel: 'm2' }), { text: 'Using m2', bad: false });
  assert.deepEqual(statusLine({ id: 'groq', status: 'ok', defaultModel: 'm1' }, {}), { text: 'Using m1', bad: false });
  assert.deepEqual(statusLine({ id: 'groq' }), { text: 'Very fast, free tier', bad: false });
  assert.deepEqual(statusLine({ id: 'ollama' }), { text: 'Free models that run on this PC', bad: false });
});

test('model choice: the current model first when unlisted, pictures marked, at most 80', () => {
  const row = { status: 'ok', defaultModel: 'a', models: ['a', 'b', 'llava'], vision: ['llava'] };
  assert.deepEqual(modelOptions(row, {}).map((o) => o.label), ['a', 'b', 'llava · pictures']);
  assert.deepEqual(modelOptions(row, { defaultModel: 'gone' }).map((o) => o.value), ['gone', 'a', 'b', 'llava']);
  const many = { status: 'ok', models: Array.from({ length: 100 }, (_, i) => 'm' + i) };
  assert.equal(modelOptions(many, { defaultModel: 'x' }).length, 80);
  assert.equal(offersModels({ status: 'ok', models: ['a'] }), true);
  assert.equal(offersModels({ hasKey: true, models: ['a'] }), true);
  assert.equal(offersModels({ status: 'ok', models: [] }), false);
  assert.equal(offersModels({ status: 'error', models: ['a'] }), false);
});

test('picture-capable models offered to a working Ollama without one', () => {
  const base = { id: 'ollama', status: 'ok', models: ['llama3'], vision: [] };
  assert.deepEqual(missingVision(base), ['moondream', 'llava:7b', 'gemma3:4b']);
  assert.deepEqual(missingVision({ ...base, models: ['moondream:latest'] }), ['llava:7b', 'gemma3:4b']);
  assert.deepEqual(missingVision({ ...base, models: ['moondream', 'llava:7b', 'gemma3:4b'] }), []);
  assert.deepEqual(missingVision({ ...base, vision: ['llava:7b'] }), []);
  assert.deepEqual(missingVision({ ...base, status: 'error' }), []);
  assert.deepEqual(missingVision({ ...base, id: 'lmstudio' }), []);
});

test('card buttons in order', () => {
  assert.deepEqual(cardButtons({ id: 'groq' }), ['getKey', 'key']);
  assert.deepEqual(cardButtons({ id: 'groq', hasKey: true }), ['key', 'check', 'remove']);
  assert.deepEqual(cardButtons({ id: 'custom' }), ['key']);
  assert.deepEqual(cardButtons({ id: 'ollama', local: true }), ['download', 'check']);
  assert.deepEqual(cardButtons({ id: 'gguf', local: true }), ['check']);
});

test('pull progress as a per cent', () => {
  assert.equal(pullPercent({ completed: 333, total: 1000 }), '33%');
  assert.equal(pullPercent({ completed: 2000, total: 1000 }), '100%');
  assert.equal(pullPercent({ status: 'pulling manifest' }), '');
  assert.equal(pullPercent({ completed: 5, total: 0 }), '');
});

// Words a person can act on: every refusal code of the back end turns into a plain sentence,
// required fields are named before anything is sent, the chat's lines about who answered and
// why a reply stopped, and what saving a messaging channel may claim.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { message, refusalText, missingField, REFUSALS } from '../../frontend/src/js/kit/words.js';
import { answeredByLine, cutOffLine, providerName } from '../../frontend/src/js/pages/chat/chat_logic.js';
import { channelSaved } from '../../frontend/src/js/pages/hub/hub_logic.js';

const ROOT = path.resolve(import.meta.dirname, '../..');

test('refusals the pages met read as sentences that say what to do', () => {
  const cases = [
    ['security: invalid_name: name must be at least 1 characters', 'Fill in the name first.'],
    ['security: invalid_text: text must be at least 1 characters', 'Fill in the text first.'],
    ['security: invalid_title: title must be at most 120 characters', 'The title is too long. Keep it to 120 characters or fewer.'],
    ['security: invalid_query: query must be at least 3 characters', 'The search text needs at least 3 characters.'],
    ['fs.list: security: path_noroots: no allowed folders configured',
      'Ardun has no folders to work in yet. Add one (for example Documents) under Settings → Security → Access & permissions.'],
    ['security: user_denied: you denied fs.write', 'You said no, so fs.write didn’t run.'],
    ['security: mode_denied: shell.exec is not allowed in plan mode',
      'Shell.exec is not allowed in plan mode. Pick a mode that allows it in the chat’s mode menu.'],
    ['security: something_new: the new guard said no', 'The new guard said no.'],
    ['add your Google OAuth client ID in Settings → Account first',
      'Google sign-in needs your OAuth client ID first. Add it under Integrations → Google & cloud.'],
    ['OpenAI rejected the API key. Check it in Settings → AI models.', 'OpenAI rejected the API key. Check it in Settings → AI models.'],
  ];
  for (const [raw, want] of cases) {
    assert.equal(message(new Error(raw)), want, raw);
    assert.equal(message(raw), want, raw);
  }
  assert.equal(message(undefined), '');
});

test('every refusal code the back end makes has its sentence, and none shows a code', () => {
  // The codes as the back end spells them: NewError("code", …) and Error::Security("code", …).
  const codes = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.cpp$/.test(e.name) && !/_test\.cpp$/.test(e.name)) {
        for (const m of fs.readFileSync(p, 'utf8').matchAll(/(?:NewError|Security)\(\s*"([a-z_]+)"/g)) codes.add(m[1]);
      }
    }
  };
  walk(path.join(ROOT, 'src'));
  assert.ok(codes.size > 20, [...codes].join(' '));
  // "invalid_" + the field's name: the validators' family, read from their reasons.
  assert.ok(codes.delete('invalid_'));
  for (const code of codes) {
    assert.ok(Object.hasOwn(REFUSALS, code), `no sentence for the refusal code "${code}"`);
    const text = refusalText(code, 'some reason');
    assert.ok(!text.includes(code) && !/security:/.test(text), `${code}: ${text}`);
    assert.match(text, /^[A-Z].*[.!]$/, code);
  }
});

test('required fields are named before sending; white space counts as empty', () => {
  assert.equal(missingField([['a name', 'Ana'], ['the address', '  ']]), 'Fill in the address first.');
  assert.equal(missingField([['a name', ''], ['the address', '']]), 'Fill in a name first.');
  assert.equal(missingField([['a name', 'Ana'], ['the address', '+353 1']]), '');
  assert.equal(missingField([['the key', undefined]]), 'Fill in the key first.');
});

test('a reply from another route names who answered and what was chosen; the chosen one says nothing', () => {
  const rows = [{ id: 'deepseek', label: 'DeepSeek' }, { id: 'groq', label: 'Groq' }];
  const r = { route: { provider: 'groq', model: 'llama-3.3' }, chosen: { provider: 'deepseek', model: 'deepseek-chat' } };
  assert.equal(answeredByLine(r, rows), 'Answered by Groq · llama-3.3 instead of DeepSeek · deepseek-chat.');
  assert.equal(answeredByLine({ route: r.route }, rows), '');
  assert.equal(answeredByLine({ ...r, chosen: { provider: 'groq', model: '' } }, rows), 'Answered by Groq · llama-3.3 instead of Groq.');
  assert.equal(providerName('unknown', rows), 'unknown');
  assert.equal(cutOffLine('Groq: Overloaded'), 'Cut off: Groq: Overloaded');
  assert.equal(cutOffLine(''), 'Cut off: the model stopped before the end');
});

test('saving a channel says "connected" only when its status row does', () => {
  assert.deepEqual(channelSaved({ channel: 'telegram', configured: true, polling: true }, 'Telegram'), { text: 'Telegram connected', error: false });
  assert.deepEqual(channelSaved({ channel: 'telegram', configured: true, error: 'Unauthorized' }, 'Telegram'),
    { text: 'Telegram isn’t connected: Unauthorized', error: true });
  assert.deepEqual(channelSaved({ channel: 'whatsapp', configured: true }, 'WhatsApp'), { text: 'WhatsApp saved', error: false });
  assert.deepEqual(channelSaved({ channel: 'telegram', configured: false }, 'Telegram'), { text: 'Telegram isn’t set up yet', error: true });
});

test('no page keeps its own error text maker: every failure goes through the one table', () => {
  const dir = path.join(ROOT, 'frontend/src/js');
  for (const f of fs.readdirSync(dir).filter((n) => n.endsWith('.js') && n !== 'words.js')) {
    const src = fs.readFileSync(path.join(dir, f), 'utf8');
    assert.doesNotMatch(src, /err\?\.message \?\? String\(err\)|toast\(String\(e(rr)?\?\.message/, f);
  }
});

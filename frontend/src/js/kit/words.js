// What a failure says to a person: one table from each refusal code of the back end
// ("security: CODE: REASON", possibly inside a longer text) to a plain sentence that says what
// to do, and the check of a form's required fields before anything is sent. Every page shows
// its failures through `message`. Pure: no DOM, no bridge calls, no events.

const FOLDERS = 'Settings → Security → Access & permissions';

// The name of a checked field as a person reads it ("invalid_name" checks the name).
const FIELD_WORDS = Object.freeze({
  text: 'text', name: 'name', title: 'title', message: 'message', content: 'text', key: 'key',
  query: 'search text', prompt: 'prompt', url: 'address', email: 'e-mail address',
});

// code → sentence, or a function of the reason that returns one.
export const REFUSALS = Object.freeze({
  path_noroots: `Ardun has no folders to work in yet. Add one (for example Documents) under ${FOLDERS}.`,
  path_outside: `That place is outside the folders Ardun may use. Add its folder under ${FOLDERS}, or pick a file inside them.`,
  path_empty: 'Choose a file or folder first.',
  path_long: 'That path is too long. Pick a file or folder with a shorter path.',
  path_null: 'That path has a character no file name can have. Pick the file again.',
  path_device: 'Devices can’t be opened as files. Pick an ordinary file or folder.',
  path_ads: 'That kind of path isn’t allowed. Pick an ordinary file or folder.',
  path_unc: 'Network paths aren’t allowed. Copy the file into one of your allowed folders first.',
  path_traversal: 'Paths that climb out with “..” aren’t allowed. Pick the file or folder itself.',
  path_invalid: 'That file or folder can’t be found or opened. Check that it still exists.',
  path_sensitive: 'That place is protected, so Ardun won’t touch it.',
  path_changed: 'The folder changed while Ardun was using it. Try again.',
  path_linked: 'That file also has another name outside your allowed folders, so Ardun won’t open it.',
  path_denied: `Ardun isn’t allowed to use that place. Check the folders under ${FOLDERS}.`,
  delete_root: 'An allowed folder itself can’t be deleted. Pick something inside it.',
  user_denied: (reason) => {
    const tool = reason.replace(/^you denied\s*/i, '').trim();
    return tool ? `You said no, so ${tool} didn’t run.` : 'You said no, so it didn’t run.';
  },
  mode_denied: (reason) => `${sentence(reason)} Pick a mode that allows it in the chat’s mode menu.`,
  approval_required: 'This needs your approval, and there was no one to ask. Ask for it in the chat.',
  rate_limited: 'That was a lot of requests at once. Wait a moment and try again.',
  invalid_id: 'That item can’t be found any more. Reload the page and try again.',
  invalid_url: 'That address isn’t valid. Enter a full web address starting with https://.',
  ssrf: 'Addresses on this computer or your private network can’t be opened this way.',
  bad_path: 'That address isn’t allowed for this connection. Keep it under the connection’s base address.',
  shell_blocked: 'That command is blocked for safety, so it didn’t run.',
  shell_long: 'That command is too long to check safely, so it didn’t run.',
  shell_nested: 'That command is nested too deeply to check safely, so it didn’t run.',
  shell_null: 'That command has a character commands can’t have, so it didn’t run.',
  json_invalid: 'That data isn’t in a form Ardun can read.',
  json_large: 'That is too large to send. Try something smaller.',
  json_deep: 'That data is nested too deeply to read.',
  json_pollution: 'That data holds a name Ardun refuses for safety.',
  outside_sender: 'That can’t run for a message from someone else.',
});

// The first letter upper-cased and a full stop at the end.
function sentence(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  const up = t[0].toUpperCase() + t.slice(1);
  return /[.!?…]$/.test(up) ? up : up + '.';
}

// "invalid_<field>": the validators' own reasons ("name must be at least 1 characters").
function invalidField(code, reason) {
  const field = code.slice('invalid_'.length);
  const word = FIELD_WORDS[field] ?? field.replace(/_/g, ' ');
  const least = /at least (\d+) character/.exec(reason);
  if (least) {
    const n = Number(least[1]);
    return n <= 1 ? `Fill in the ${word} first.` : `The ${word} needs at least ${n} characters.`;
  }
  const most = /at most (\d+) character/.exec(reason);
  if (most) return `The ${word} is too long. Keep it to ${most[1]} characters or fewer.`;
  if (/UTF-8/.test(reason)) return `The ${word} holds characters that can’t be read. Type it again.`;
  return sentence(reason) || `Check the ${word}.`;
}

const REFUSAL = /security: ([a-z_]+): ?([^\n]*)/;

// The plain sentence for a refusal code and its reason.
export function refusalText(code, reason = '') {
  const r = String(reason ?? '');
  const entry = REFUSALS[code];
  if (typeof entry === 'function') return entry(r);
  if (entry) return entry;
  if (code.startsWith('invalid_')) return invalidField(code, r);
  return sentence(r) || 'That isn’t allowed.';
}

// Back-end sentences whose directions do not match the pages: [pattern, what to say instead].
/** @type {Array<[RegExp, string]>} */
const REWORDED = [
  [/add your Google OAuth client ID in Settings → Account first/i,
    'Google sign-in needs your OAuth client ID first. Add it under Integrations → Google & cloud.'],
];

// What a failure (an Error, a text, anything) says to a person: a refusal of the back end
// becomes its plain sentence; any other text is shown as it is.
export function message(err) {
  const text = typeof err === 'string' ? err : err?.message ?? String(err ?? '');
  const m = REFUSAL.exec(text);
  if (m) return refusalText(m[1], m[2]);
  for (const [re, instead] of REWORDED) if (re.test(text)) return instead;
  return text;
}

// The sentence for the first required field left empty, or '' when all are filled in.
// fields: [[label, value], …]; a value of white space only counts as empty.
export function missingField(fields) {
  for (const [label, value] of fields) {
    if (String(value ?? '').trim() === '') return `Fill in ${label} first.`;
  }
  return '';
}

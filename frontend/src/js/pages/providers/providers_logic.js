// What the provider cards decide from the provider rows and the settings entries: the key pages
// of the online services, the help of the local servers, which rows are hidden, the status tag,
// whether the user is ready to chat, the model choice and the picture-capable models Ollama may
// install. Pure: no DOM, no bridge calls, no events.

// id → {url, text}: where a user creates an API key for the service, and a one-line description.
export const KEY_PAGES = Object.freeze({
  openai: { url: 'https://platform.openai.com/api-keys', text: 'ChatGPT models, pictures, voice' },
  anthropic: { url: 'https://console.anthropic.com/settings/keys', text: 'Claude models' },
  google: { url: 'https://aistudio.google.com/app/apikey', text: 'Gemini — chat, pictures and videos. Has a free tier' },
  openrouter: { url: 'https://openrouter.ai/keys', text: 'One key for hundreds of models' },
  groq: { url: 'https://console.groq.com/keys', text: 'Very fast, free tier' },
  deepseek: { url: 'https://platform.deepseek.com/api_keys', text: 'Low cost, strong at code' },
  mistral: { url: 'https://console.mistral.ai/api-keys', text: 'European models' },
  qwen: { url: 'https://dashscope.console.aliyun.com/apiKey', text: 'Alibaba Qwen models' },
  moonshot: { url: 'https://platform.moonshot.ai/console/api-keys', text: 'Kimi models, long documents' },
  hermes: { url: 'https://portal.nousresearch.com/api-keys', text: 'Nous Hermes open models' },
  xai: { url: 'https://console.x.ai', text: 'Grok models' },
  together: { url: 'https://api.together.ai/settings/api-keys', text: 'Many open models, one key' },
  fireworks: { url: 'https://fireworks.ai/account/api-keys', text: 'Fast open models' },
  cerebras: { url: 'https://cloud.cerebras.ai', text: 'Very fast inference' },
  perplexity: { url: 'https://www.perplexity.ai/settings/api', text: 'Answers with live web sources' },
  zhipu: { url: 'https://open.bigmodel.cn/usercenter/apikeys', text: 'GLM models' },
});

// id → {url, text} for the local servers ("" when there is no page to open).
export const LOCAL_HELP = Object.freeze({
  ollama: { url: 'https://ollama.com/download', text: 'Free models that run on this PC' },
  lmstudio: { url: 'https://lmstudio.ai', text: 'Run downloaded models on this PC' },
  gguf: { url: '', text: 'Use a .gguf model file with llama.cpp (Advanced)' },
});

// Picture-capable models offered for installation into Ollama, smallest first.
export const VISION_MODELS = Object.freeze(['moondream', 'llava:7b', 'gemma3:4b']);

const HIDDEN = new Set(['brisel', 'ardun']);
const MAX_CHOICES = 80;

// Rows never shown on the cards.
export const hidden = (row) => HIDDEN.has(row?.id);

// The one-line description of a row ("" when there is none).
export const describe = (row) => KEY_PAGES[row?.id]?.text ?? LOCAL_HELP[row?.id]?.text ?? '';

// The status tag: {text, kind} with kind "on", "bad", "off" or "".
export function statusTag(row) {
  if (row?.status === 'ok') return { text: 'Connected', kind: 'on' };
  if (row?.status === 'error') return { text: 'Problem', kind: 'bad' };
  if (row?.hasKey || (row?.local && row?.configured)) return { text: 'Not checked', kind: '' };
  return row?.local ? { text: 'Not running', kind: 'off' } : { text: 'Not connected', kind: 'off' };
}

// Some row answers, or one is configured, enabled, needs no key and shows no error.
export function isReady(rows) {
  return (rows ?? []).some(
    (r) => r.status === 'ok' || (r.configured && r.enabled && !r.needsKey && r.status !== 'error'),
  );
}

// The model in use: the settings entry's, else the row's default.
export const currentModel = (row, entry) => entry?.defaultModel || row?.defaultModel || '';

// The card's line: {text, bad}.
export function statusLine(row, entry) {
  if (row?.status === 'error') return { text: row.statusText || '', bad: true };
  if (row?.status === 'ok') return { text: 'Using ' + currentModel(row, entry), bad: false };
  return { text: describe(row), bad: false };
}

// Whether the card offers a model choice.
export function offersModels(row) {
  return (row?.status === 'ok' || Boolean(row?.hasKey)) && (row?.models?.length ?? 0) > 0;
}

// The model choice: [{value, label}], the current model first when the provider no longer
// lists it, at most 80, picture-capable ones marked.
export function modelOptions(row, entry) {
  const listed = [...(row?.models ?? [])];
  const cur = currentModel(row, entry);
  if (cur && !listed.includes(cur)) listed.unshift(cur);
  const vision = new Set(row?.vision ?? []);
  return listed.slice(0, MAX_CHOICES).map((m) => ({ value: m, label: vision.has(m) ? m + ' · pictures' : m }));
}

// The picture-capable models Ollama could still install: only for a working Ollama row with no
// picture-capable model. A model counts as installed under its plain name or with ":latest".
export function missingVision(row) {
  if (row?.id !== 'ollama' || row.status !== 'ok' || (row.vision?.length ?? 0) > 0) return [];
  const have = new Set(row.models ?? []);
  return VISION_MODELS.filter((m) => !have.has(m) && !have.has(m + ':latest'));
}

// The buttons of a card, in order: "getKey", "download", "key" (Add key / Change key), "check",
// "remove".
export function cardButtons(row) {
  const out = [];
  if (!row.local && !row.hasKey && KEY_PAGES[row.id]?.url) out.push('getKey');
  if (row.local && LOCAL_HELP[row.id]?.url) out.push('download');
  if (!row.local) out.push('key');
  if (row.hasKey || row.local) out.push('check');
  if (row.hasKey) out.push('remove');
  return out;
}

// A pull's progress event as a short text ("42%"), or "" when it carries no size.
export function pullPercent(p) {
  const total = Number(p?.total);
  const done = Number(p?.completed);
  if (!(total > 0) || !Number.isFinite(done)) return '';
  return `${Math.min(100, Math.max(0, Math.round((done / total) * 100)))}%`;
}

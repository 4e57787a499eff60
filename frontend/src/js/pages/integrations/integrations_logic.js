// The Integrations page's decisions that need no document: the editor's fields per connector
// type, the type cards, the risk choices, the status tag's style, the tool chips of a connector,
// the editor's title and secret placeholder, and the record that Save sends. Pure: no DOM, no
// bridge calls, no events.

// [config key, label, control, placeholder] per connector type; control "text", "area" or a
// list of choices (a drop-down).
export const CONN_FIELDS = Object.freeze({
  mcp: [
    ['transport', 'Transport', ['stdio', 'http']],
    ['command', 'Command (stdio)', 'text', 'npx'],
    ['args', 'Arguments', 'text', '-y @modelcontextprotocol/server-filesystem ~/Documents'],
    ['env', 'Environment (JSON)', 'text', '{"API_REGION": "eu"}'],
    ['url', 'URL (http)', 'text', 'https://mcp.example.com/mcp'],
    ['headerName', 'Auth header name (http)', 'text', 'Authorization'],
  ],
  skill: [['instructions', 'Instructions', 'area']],
  app: [
    ['path', 'Application path', 'text', '/usr/bin/gnome-calculator'],
    ['args', 'Arguments', 'text'],
  ],
  webhook: [
    ['url', 'Webhook URL (https)', 'text', 'https://hooks.example.com/catch/123'],
    ['method', 'Method', ['POST', 'PUT']],
  ],
  oauth: [
    ['baseUrl', 'API base URL (https)', 'text', 'https://api.example.com/v1'],
    ['authHeader', 'Auth header', 'text', 'Authorization'],
  ],
});

// The type cards, in the order shown.
export const CONN_DESC = Object.freeze([
  ['mcp', 'Model Context Protocol server — adds its tools'],
  ['skill', 'Reusable instructions added to every prompt'],
  ['app', 'Launch a local application'],
  ['webhook', 'Send JSON to a URL (Zapier, Make, n8n, Slack…)'],
  ['oauth', 'Call any REST API with a stored token'],
]);

export const RISKS = Object.freeze([
  ['', 'Default'], ['low', 'Low (no approval)'], ['medium', 'Medium'], ['high', 'High (always ask)'],
]);

export const MAX_TOOL_CHIPS = 12;

// The class of a connector's status tag.
export function statusClass(status) {
  if (status === 'ok') return 'tag';
  if (status === 'error') return 'tag bad';
  if (status === 'connecting') return 'tag warn';
  return 'tag off';
}

// The tool chips of a connector: {shown: up to 12 names, more: how many are left out}.
export function toolChips(tools, max = MAX_TOOL_CHIPS) {
  const list = Array.isArray(tools) ? tools : [];
  return { shown: list.slice(0, max), more: Math.max(0, list.length - max) };
}

// Whether the type keeps a secret (skills and local programs have none).
export const takesSecret = (type) => type !== 'skill' && type !== 'app';

// "New MCP connector", "Edit WEBHOOK connector".
export function editorTitle(c) {
  return (c?.id ? 'Edit ' : 'New ') + String(c?.type ?? '').toUpperCase() + ' connector';
}

// The secret field's placeholder: a stored secret is never shown, only that one is set.
export function secretPlaceholder(c) {
  return c?.hasSecret ? '•••••• (saved) — leave empty to keep' : 'Token / API key (optional, encrypted)';
}

// A deep copy of a connector for the editor; a missing config counts as empty.
export function editCopy(c) {
  const copy = JSON.parse(JSON.stringify(c ?? {}));
  if (!copy.config || typeof copy.config !== 'object' || Array.isArray(copy.config)) copy.config = {};
  return copy;
}

// The value a field shows: the config's, or for a drop-down its first choice.
export function fieldValue(config, [key, , control]) {
  const v = config?.[key];
  if (Array.isArray(control)) return control.includes(v) ? v : control[0];
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

// The record Save sends: every field with a non-blank trimmed value, `risk` when one is chosen,
// the trimmed name and description, and `enabled` kept (true for a new connector).
export function saveRecord(copy, { name, description, values, risk }) {
  const config = {};
  for (const [key] of CONN_FIELDS[copy.type] ?? []) {
    const v = String(values?.[key] ?? '').trim();
    if (v) config[key] = v;
  }
  if (risk) config.risk = risk;
  return {
    ...copy,
    name: String(name ?? '').trim(),
    description: String(description ?? '').trim(),
    config,
    enabled: copy.id ? Boolean(copy.enabled) : true,
  };
}

// The toast after a save: {text, error}.
export function savedText(c) {
  return c?.status === 'error' ? { text: 'Saved, but: ' + (c.error ?? ''), error: true } : { text: 'Connector saved', error: false };
}

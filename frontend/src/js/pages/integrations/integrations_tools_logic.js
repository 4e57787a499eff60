// The tool list view's decisions that need no document: the risk tag's style, the Try dialog's
// starting arguments and the reading of the typed arguments. Pure: no DOM, no bridge calls, no
// events.

// The class of a tool's risk tag; a risk outside the three counts as high.
export function riskClass(risk) {
  if (risk === 'low') return 'tag on';
  if (risk === 'medium' || !risk) return 'tag warn';
  return 'tag bad';
}

// The Try dialog's starting text: every parameter with an empty value, as indented JSON.
export function tryArgs(tool) {
  const args = {};
  for (const k of Object.keys(tool?.params ?? {})) args[k] = '';
  return JSON.stringify(args, null, 2);
}

// The typed arguments: {value} for a JSON object (blank counts as {}), else {error}.
export function parseArgs(text) {
  const t = String(text ?? '').trim();
  if (!t) return { value: {} };
  try {
    const v = JSON.parse(t);
    if (v && typeof v === 'object' && !Array.isArray(v)) return { value: v };
  } catch {
    // reported below
  }
  return { error: 'Arguments must be a JSON object' };
}

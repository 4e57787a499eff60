// The tool system's list view (the Integrations page's All tools tab): every registered tool
// with its risk, name, description and parameters, the number of tools and of standing
// permissions, and a Try dialog that runs one tool by hand with a JSON argument object. A run
// goes through the same mode, risk and approval rules as the assistant's own tool calls.
// Calls: ToolsList, Grants, ToolRun. Events: none.

import { call } from '../../core/state.js';
import { h, icon, modal, field } from '../../kit/dom.js';
import { riskClass, tryArgs, parseArgs } from './integrations_tools_logic.js';

function tryDialog(tool) {
  const args = h('textarea', { rows: 6, class: 'mono', value: tryArgs(tool), 'aria-label': 'Arguments (JSON object)' });
  const out = h('pre', { class: 'log-box tool-output', hidden: true });
  return modal('Try ' + tool.name, h('div', { class: 'form' },
    h('p', { class: 'muted small' }, tool.description ?? ''),
    field('Arguments (JSON object)', args),
    out), [
    { label: 'Close', value: false },
    { label: 'Run', kind: 'primary', run: async () => {
      const parsed = parseArgs(args.value);
      if (parsed.error) throw new Error(parsed.error);
      const res = await call('ToolRun', tool.name, parsed.value);
      out.hidden = false;
      out.className = res?.ok === false ? 'log-box tool-output bad' : 'log-box tool-output';
      out.textContent = res?.output || (res?.ok === false ? 'The tool reported a failure.' : 'Done.');
      return false; // the dialog stays open with the result
    } },
  ], { wide: true });
}

// Draws the list into the view.
export async function toolsView(view) {
  const [tools, grants] = await Promise.all([
    call('ToolsList').catch(() => []),
    call('Grants').catch(() => []),
  ]);
  const list = Array.isArray(tools) ? tools : [];
  const nGrants = Array.isArray(grants) ? grants.length : 0;
  view.append(
    h('p', { class: 'muted tools-count' }, `${list.length} tools · ${nGrants} standing permission${nGrants === 1 ? '' : 's'}`),
    list.length
      ? h('div', { class: 'item-list' }, list.map((t) => h('div', { class: 'card item tool-item' },
        h('div', { class: 'item-main' },
          h('div', { class: 'row' },
            h('span', { class: riskClass(t.risk) }, t.risk || 'medium'),
            h('b', { class: 'mono' }, t.name),
            t.category ? h('span', { class: 'chip static' }, t.category) : null,
            h('span', { class: 'grow' }),
            h('button', { type: 'button', class: 'btn small', onclick: () => tryDialog(t) }, icon('play', 14), 'Try')),
          t.description ? h('div', { class: 'muted small' }, t.description) : null,
          Object.keys(t.params ?? {}).length
            ? h('div', { class: 'chips' }, Object.entries(t.params).map(([k, v]) => h('span', { class: 'chip static mono', title: String(v) }, k + ': ' + v)))
            : null))))
      : h('div', { class: 'empty muted' }, 'No tools registered.'));
}

// The Automations page: the user's rules with their trigger, actions, mode, run count, webhook
// address and last log; running, enabling and deleting a rule; the rule editor; firing a test
// event. Webhook tokens are shown masked, with reveal and copy.
// Calls: ToolsList, RulesList, RuleSave, RuleDelete, RuleEnable, RuleRun, EmitEvent, ChooseFolder.
// Events: the page-internal "ardun:automation" (a rule ran): the list is drawn again.

import { S, call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, field, select, seg, switchEl, ago } from '../../kit/dom.js';
import { shell, listen } from '../../kit/pagekit.js';
import {
  TRIGGERS, ACTIONS, CHANNELS, DAYS, MAX_ACTIONS, triggerText, actionsText, runsLine, newRule, copyRule,
  emptyAction, everyFromMinutes, minutesOf, toggleDay, readJSON, savePayload, firedText, maskToken,
} from './automations_logic.js';
import { message } from '../../kit/words.js';

// The webhook box: address and header, the token masked until revealed, and a copy button.
function webhookBox(rule) {
  const token = rule.trigger?.token ?? '';
  let shown = false;
  const tokenText = h('span', { class: 'hook-token' }, maskToken(token));
  const reveal = h('button', { type: 'button', class: 'btn small ghost', onclick: () => {
    shown = !shown;
    tokenText.textContent = shown ? token : maskToken(token);
    reveal.textContent = shown ? 'Hide' : 'Reveal';
  } }, 'Reveal');
  const copy = h('button', { type: 'button', class: 'btn small ghost', onclick: async () => {
    try {
      await navigator.clipboard.writeText(token);
      toast('Token copied');
    } catch (err) {
      toast(message(err), { error: true });
    }
  } }, icon('copy', 14), 'Copy token');
  return h('div', { class: 'log-box hook-box' },
    h('div', {}, 'POST ' + rule.webhookUrl),
    h('div', {}, 'Header  X-Ardun-Token: ', tokenText),
    h('div', { class: 'row' }, reveal, copy));
}

export function automationsPage(main) {
  let left = false;
  let tools = [];
  const list = h('div', { class: 'item-list' });

  call('ToolsList').then((t) => {
    tools = Array.isArray(t) ? t : [];
  }, () => {});

  async function draw() {
    const rules = await guard(() => call('RulesList'));
    if (left) return;
    const all = Array.isArray(rules) ? rules : [];
    if (!all.length) {
      return mount(list, h('div', { class: 'card empty muted' }, 'No automations yet. Example: every weekday at 09:00, summarise my reminders and notify me.'));
    }
    mount(list, all.map(ruleRow));
  }

  function ruleRow(r) {
    const n = Array.isArray(r.actions) ? r.actions.length : 0;
    return h('div', { class: 'card item rule-item', dataset: { id: r.id } },
      h('span', { class: 'rule-icon' }, icon('bolt', 18)),
      h('div', { class: 'item-main' },
        h('div', { class: 'row' }, h('b', { class: 'rule-name' }, r.name ?? ''),
          h('span', { class: 'chip' }, triggerText(r.trigger)), h('span', { class: 'chip' }, actionsText(n)), h('span', { class: 'chip' }, r.mode ?? '')),
        h('div', { class: 'muted small' }, runsLine(r, ago)),
        r.webhookUrl ? webhookBox(r) : null,
        r.lastResult ? h('pre', { class: 'log-box run-log' }, r.lastResult) : null,
        h('div', { class: 'row rule-actions' },
          h('button', { type: 'button', class: 'btn small', onclick: async () => {
            const res = await guard(() => call('RuleRun', r.id));
            if (res !== undefined) toast(typeof res === 'string' && res ? res : 'Done', { title: r.name });
            draw();
          } }, icon('play', 14), 'Run now'),
          h('button', { type: 'button', class: 'btn small', onclick: () => editor(r) }, icon('edit', 14), 'Edit'),
          h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
            if (!(await confirmBox('Delete rule?', r.name ?? '', 'Delete', true))) return;
            await guard(() => call('RuleDelete', r.id));
            draw();
          } }, icon('trash', 14), 'Delete'),
          h('span', { class: 'grow' }),
          h('span', { class: 'muted small' }, 'Enabled'),
          switchEl(r.enabled, (on) => call('RuleEnable', r.id, on), 'Enabled'))));
  }

  function fireEvent() {
    const name = h('input', { type: 'text', placeholder: 'e.g. arrived_home', 'aria-label': 'Event name' });
    const payload = h('textarea', { rows: 3, class: 'mono', value: '{}', 'aria-label': 'Payload (JSON object)' });
    return modal('Fire an event', h('div', { class: 'form' }, field('Event name', name), field('Payload (JSON object)', payload)), [
      { label: 'Cancel', value: false },
      { label: 'Fire', kind: 'primary', run: async () => {
        const data = readJSON(payload.value, {});
        if (!data.ok) throw new Error('Payload must be valid JSON');
        const n = await call('EmitEvent', name.value.trim(), data.value);
        toast(firedText(n));
        draw();
        return true;
      } },
    ]);
  }

  function editor(stored) {
    const rule = copyRule(stored ?? newRule());
    const modes = (S.init?.modes ?? []).map((m) => [m.id, m.label ?? m.id]);
    let mode = rule.mode || 'safe';
    const name = h('input', { type: 'text', maxlength: 80, value: rule.name ?? '', 'aria-label': 'Name' });
    const triggerFields = h('div', { class: 'form trigger-fields' });
    const cards = h('div', { class: 'form action-cards' });
    const condition = h('textarea', {
      rows: 3, class: 'mono', 'aria-label': 'Only if (condition, optional JSON)',
      value: rule.condition ? JSON.stringify(rule.condition, null, 2) : '',
      placeholder: '{"field":"city","op":"eq","value":"Dublin"}  (optional)',
    });

    const input = (label, key, attrs = {}) => h('input', {
      type: 'text', value: rule.trigger[key] ?? '', 'aria-label': label, ...attrs,
      oninput: (e) => (rule.trigger[key] = e.target.value),
    });

    function drawTrigger() {
      const t = rule.trigger;
      const parts = [];
      if (t.type === 'time') {
        const chips = DAYS.map((d, i) => {
          const on = (t.weekdays ?? []).includes(i);
          return h('button', { type: 'button', class: on ? 'chip active' : 'chip', 'aria-pressed': String(on), onclick: () => {
            t.weekdays = toggleDay(t.weekdays, i);
            drawTrigger();
          } }, d);
        });
        parts.push(
          field('Daily at', input('Daily at', 'at', { type: 'time' })),
          field('Or repeat every (minutes, min 1)', h('input', {
            type: 'number', min: 1, step: 'any', placeholder: 'or every N minutes', value: minutesOf(t.every), 'aria-label': 'Repeat every minutes',
            oninput: (e) => (t.every = everyFromMinutes(e.target.value)),
          })),
          field('Only on (none = every day)', h('div', { class: 'chips' }, chips)));
      } else if (t.type === 'event') parts.push(field('Event name', input('Event name', 'event')));
      else if (t.type === 'voice') {
        parts.push(field('Voice phrase', input('Voice phrase', 'phrase', { placeholder: 'good night' }), 'Runs when you say “Hey Ardun, good night”.'));
      } else if (t.type === 'file') {
        const path = input('Watch file or folder', 'path');
        parts.push(field('Watch file or folder', h('div', { class: 'row' }, path, h('button', { type: 'button', class: 'btn', onclick: async () => {
          const dir = await guard(() => call('ChooseFolder', 'Folder to watch'));
          if (dir) {
            path.value = dir;
            t.path = dir;
          }
        } }, icon('folder', 14), 'Browse'))));
      } else if (t.type === 'webhook') {
        parts.push(h('p', { class: 'muted small' }, 'A local URL (127.0.0.1 only) and a secret token are generated when you save.'));
      }
      mount(triggerFields, parts);
    }

    function actionFields(a) {
      const box = (label, key, attrs = {}) => h('textarea', {
        rows: 2, value: a[key] ?? '', 'aria-label': label, ...attrs, oninput: (e) => (a[key] = e.target.value),
      });
      switch (a.type) {
        case 'notify':
          return [field('Title', h('input', { type: 'text', value: a.title ?? '', 'aria-label': 'Title', oninput: (e) => (a.title = e.target.value) })),
            box('Body', 'body', { placeholder: 'Body — templates like {{name}} work' })];
        case 'prompt':
          return [box('Prompt', 'prompt', { placeholder: 'e.g. Summarise my reminders for today' })];
        case 'tool': {
          const args = h('textarea', {
            rows: 2, class: 'mono', 'aria-label': 'Arguments', placeholder: '{"path":"..."}',
            value: a.args && Object.keys(a.args).length ? JSON.stringify(a.args) : '',
            oninput: () => {
              const parsed = readJSON(args.value, {});
              args.classList.toggle('invalid', !parsed.ok);
              if (parsed.ok) a.args = parsed.value;
            },
          });
          return [select([['', 'Choose a tool…'], ...tools.map((t) => [t.name, `${t.name} — ${t.risk}`])], a.tool ?? '', (v) => (a.tool = v), { 'aria-label': 'Tool' }), args];
        }
        case 'message':
          if (!a.channel) a.channel = 'telegram';
          return [select(CHANNELS, a.channel, (v) => (a.channel = v), { 'aria-label': 'Channel' }),
            field('Contact name or address', h('input', { type: 'text', value: a.to ?? '', 'aria-label': 'Contact name or address', oninput: (e) => (a.to = e.target.value) })),
            box('Message text', 'text', { placeholder: 'Message text' })];
        default:
          return [];
      }
    }

    function drawActions() {
      mount(cards, rule.actions.map((a, i) => h('div', { class: 'card action-card' },
        h('div', { class: 'row' }, h('b', {}, 'Action ' + (i + 1)),
          select(ACTIONS, a.type, (v) => {
            rule.actions[i] = emptyAction(v);
            drawActions();
          }, { 'aria-label': 'Action type' }),
          h('span', { class: 'grow' }),
          rule.actions.length > 1 ? h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Remove action', title: 'Remove action', onclick: () => {
            rule.actions.splice(i, 1);
            drawActions();
          } }, icon('trash', 16)) : null),
        actionFields(a))),
      h('button', { type: 'button', class: 'btn', onclick: () => {
        if (rule.actions.length >= MAX_ACTIONS) return;
        rule.actions.push({ type: 'notify' });
        drawActions();
      } }, icon('plus', 14), 'Add action'));
    }

    const body = h('div', { class: 'form rule-editor' },
      field('Name', name),
      field('When', select(TRIGGERS, rule.trigger?.type ?? 'manual', (v) => {
        rule.trigger = { type: v };
        drawTrigger();
      }, { 'aria-label': 'When' })),
      triggerFields,
      field('Only if (condition, optional JSON)', condition, 'Ops: eq, ne, contains, not_contains, starts_with, ends_with, gt, gte, lt, lte, matches, in, exists; combine with all/any/not.'),
      h('div', { class: 'field' }, h('span', { class: 'field-label' }, 'Then'), cards),
      field('Mode for prompts and tools', seg(modes, mode, (m) => (mode = m))));
    rule.trigger ??= { type: 'manual' };
    if (!Array.isArray(rule.actions) || !rule.actions.length) rule.actions = [{ type: 'notify', title: 'Hello', body: '' }];
    drawTrigger();
    drawActions();
    return modal(stored?.id ? 'Edit automation' : 'New automation', body, [
      { label: 'Cancel', value: false },
      { label: 'Save', kind: 'primary', run: async () => {
        const out = savePayload(rule, { name: name.value, mode, condition: condition.value });
        if (out.error) throw new Error(out.error);
        await call('RuleSave', out.rule);
        toast('Automation saved');
        draw();
        return true;
      } },
    ], { wide: true });
  }

  const { body } = shell(main, 'Automations', 'If this happens, then do that. Triggers: time, event, webhook, voice phrase, file change or manual.', [
    h('button', { type: 'button', class: 'btn ghost', onclick: fireEvent }, icon('bolt', 16), 'Fire event'),
    h('button', { type: 'button', class: 'btn primary', onclick: () => editor(null) }, icon('plus', 16), 'New rule'),
  ]);
  body.className += ' stack';
  mount(body, list);
  const off = listen('ardun:automation', () => draw());
  draw();
  return () => {
    left = true;
    off();
  };
}

// The Zizo-Riri page: the user's bees with their state and figures, templates when there are
// none, the editor, the actions (start, pause, stop, run now, remove) and the run logs. Follows
// the bees live through the main page's "bee" handler.
// Calls: BeesList, BeeSave, BeeAction, BeeLogs.
// Events: the page-internal "ardun:bee" (a bee changed): the page is drawn again.

import { S, call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, field, seg, switchEl, ago, when } from '../../kit/dom.js';
import { shell, stat, listen } from '../../kit/pagekit.js';
import {
  SWATCHES, BEE_TEMPLATES, everyText, beeFigures, beeTag, beeButtons, beeLine, beeInterval, minutesOf,
} from './automations_logic.js';
import { message, missingField } from '../../kit/words.js';

const ACTION = { Pause: 'pause', Start: 'start', Stop: 'stop', 'Run now': 'run' };

export function beesPage(main) {
  let left = false;
  const figures = h('div', { class: 'stats-row three' });
  const list = h('div', { class: 'item-list' });

  async function render() {
    try {
      const bees = await call('BeesList');
      S.bees = Array.isArray(bees) ? bees : [];
    } catch (err) {
      toast(message(err), { error: true });
    }
    if (left) return;
    const f = beeFigures(S.bees);
    mount(figures, stat(f.count, 'Zizo-Riri'), stat(f.running, 'Working 24/7'), stat(f.runs, 'Total runs'));
    if (!S.bees.length) {
      return mount(list, h('div', { class: 'card' },
        h('p', {}, 'No Zizo-Riri yet. Start from a template:'),
        h('div', { class: 'bee-templates' }, BEE_TEMPLATES.map((t) => h('button', { type: 'button', class: 'card bee-template', onclick: () => editor(null, t) },
          h('span', { class: 'bee-icon', style: { background: SWATCHES[0] } }, icon('bee', 16)),
          h('div', {}, h('b', {}, t.name), h('div', { class: 'muted small' }, t.task)))))));
    }
    mount(list, S.bees.map(beeRow));
  }

  async function act(b, label) {
    if (label === 'Edit') return editor(b);
    if (label === 'Logs') return logs(b);
    if (label === 'Remove') {
      if (!(await confirmBox('Remove Rero-Dod?', '“' + (b.name ?? '') + '” and its logs will be deleted.', 'Remove', true))) return;
      await guard(() => call('BeeAction', b.id, 'remove'));
    } else await guard(() => call('BeeAction', b.id, ACTION[label]), label === 'Run now' ? 'Running now' : undefined);
    render();
  }

  function beeRow(b) {
    const [tag, style] = beeTag(b);
    return h('div', { class: 'card item bee-row', dataset: { id: b.id } },
      h('span', { class: 'bee-icon', style: { background: b.color || SWATCHES[0] } }, icon('bee', 18)),
      h('div', { class: 'item-main' },
        h('div', { class: 'row' }, h('b', { class: 'bee-name' }, b.name ?? ''), h('span', { class: style ? `tag ${style}` : 'tag' }, tag),
          h('span', { class: 'chip' }, 'every ' + everyText(b.intervalSec)), h('span', { class: 'chip' }, b.mode ?? '')),
        h('div', { class: 'item-text' }, b.task ?? ''),
        h('div', { class: 'muted small' }, beeLine(b, ago)),
        b.lastResult ? h('pre', { class: 'log-box bee-log' }, b.lastResult) : null,
        h('div', { class: 'row' }, beeButtons(b).map((label) => h('button', {
          type: 'button', class: label === 'Remove' ? 'btn small danger' : 'btn small', onclick: () => act(b, label),
        }, label)))));
  }

  function editor(bee, template) {
    const src = bee ?? template ?? {};
    const name = h('input', { type: 'text', maxlength: 60, placeholder: 'For example: Inbox Bee', value: src.name ?? '', 'aria-label': 'Name' });
    const task = h('textarea', { rows: 4, maxlength: 4000, placeholder: 'What should this bee do each time it runs?', value: src.task ?? '', 'aria-label': 'Task' });
    const minutes = h('input', { type: 'number', min: 1, step: 'any', value: minutesOf(src.intervalSec) || '60', 'aria-label': 'Run every (minutes)' });
    let mode = bee?.mode || 'safe';
    let color = bee?.color && SWATCHES.includes(bee.color) ? bee.color : SWATCHES[0];
    let startNow = true;
    const swatches = h('div', { class: 'swatches' });
    const paint = () => mount(swatches, SWATCHES.map((c) => h('button', {
      type: 'button', class: c === color ? 'swatch-btn on' : 'swatch-btn', style: { background: c }, 'aria-label': c, 'aria-pressed': String(c === color),
      onclick: () => {
        color = c;
        paint();
      },
    })));
    paint();
    const modes = (S.init?.modes ?? []).map((m) => [m.id, m.label ?? m.id]);
    const body = h('div', { class: 'form' },
      field('Name', name),
      field('Task', task, 'Runs as a background prompt with tools. Risky actions still need your approval unless mode is Auto.'),
      field('Run every (minutes)', minutes, 'Minimum 1 minute.'),
      field('Mode', seg(modes, mode, (m) => (mode = m))),
      field('Colour', swatches),
      bee ? null : h('div', { class: 'row' }, h('span', { class: 'grow' }, 'Start immediately'), switchEl(true, (on) => (startNow = on), 'Start immediately')));
    return modal(bee ? 'Edit Rero-Dod' : 'New Rero-Dod', body, [
      { label: 'Cancel', value: false },
      { label: bee ? 'Save' : 'Create', kind: 'primary', run: async () => {
        const missing = missingField([['a name', name.value], ['the task', task.value]]);
        if (missing) {
          toast(missing, { error: true });
          (name.value.trim() ? task : name).focus();
          return false;
        }
        await call('BeeSave', {
          id: bee?.id ?? '', name: name.value.trim(), task: task.value.trim(), intervalSec: beeInterval(minutes.value),
          mode, color, start: bee ? false : startNow,
        });
        toast(bee ? 'Rero-Dod saved' : 'Rero-Dod created');
        render();
        return true;
      } },
    ]);
  }

  async function logs(b) {
    const box = h('div', { class: 'item-list bee-runs' }, h('span', { class: 'spin' }));
    const shown = modal((b.name ?? '') + ' · logs', box, [{ label: 'Close', value: true }], { wide: true });
    try {
      const runs = await call('BeeLogs', b.id);
      if (!runs?.length) mount(box, h('div', { class: 'muted' }, 'No runs yet'));
      else {
        mount(box, runs.map((r) => h('div', { class: 'bee-run' },
          h('span', { class: r.ok ? 'dot ok' : 'dot err' }),
          h('div', {}, h('div', { class: 'muted small' }, when(r.ts) + ' · ' + (r.ms ?? 0) + ' ms'), h('pre', { class: 'log-box' }, r.output ?? '')))));
      }
    } catch (err) {
      mount(box, h('div', { class: 'bad' }, message(err)));
    }
    return shown;
  }

  const { body } = shell(main, 'Zizo-Riri', 'Small autonomous agents that work for you 24/7 on a schedule.', [
    h('button', { type: 'button', class: 'btn primary', onclick: () => editor(null) }, icon('plus', 16), 'New Rero-Dod'),
  ]);
  body.className += ' stack';
  mount(body, figures, list);
  const off = listen('ardun:bee', () => render());
  render();
  return () => {
    left = true;
    off();
  };
}

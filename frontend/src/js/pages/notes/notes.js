// The Notes and Reminders tab views of the Library page: short notes and timed reminders, the
// same ones the assistant's note and reminder tools keep. `notes` and `reminders` each draw
// into the tab's element.
// Calls: NotesList, NotesAdd, NotesUpdate, NotesDelete, RemindersList, RemindersAdd,
// RemindersCancel.
// Events: none (a reminder falling due is toasted by the main page).

import { call, guard } from '../../core/state.js';
import { h, icon, mount, toast, modal, confirmBox, field, switchEl, ago, when, debounce } from '../../kit/dom.js';
import { message, missingField } from '../../kit/words.js';

// The Notes tab.
export function notes(el) {
  const grid = h('div', { class: 'notes-grid' });
  const search = h('input', { type: 'search', class: 'grow', placeholder: 'Search notes…', oninput: debounce(() => load(), 250) });
  let generation = 0;

  async function load() {
    const mine = ++generation;
    let list;
    try {
      list = await call('NotesList', search.value.trim());
    } catch (err) {
      toast(message(err), { error: true });
      if (mine === generation) mount(grid);
      return;
    }
    if (mine !== generation) return;
    if (!list?.length) return mount(grid, h('div', { class: 'empty muted' }, 'No notes. Try saying “take a note: buy milk”.'));
    mount(grid, list.map((n) => h('div', { class: 'card note', dataset: { id: n.id } },
      h('div', { class: 'card-head' }, h('b', { class: 'grow note-title' }, n.title || 'Untitled'),
        h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Edit', title: 'Edit', onclick: () => editor(n) }, icon('edit', 15)),
        h('button', { type: 'button', class: 'icon-btn small', 'aria-label': 'Delete', title: 'Delete', onclick: async () => {
          if (!(await confirmBox('Delete note?', n.title ?? '', 'Delete', true))) return;
          await guard(() => call('NotesDelete', n.id));
          load();
        } }, icon('trash', 15))),
      h('div', { class: 'note-body' }, n.body ?? ''),
      h('div', { class: 'muted small' }, 'Updated ' + ago(n.updated)))));
  }

  function editor(note) {
    const title = h('input', { type: 'text', value: note?.title ?? '' });
    const body = h('textarea', { rows: 8, value: note?.body ?? '' });
    return modal(note ? 'Edit note' : 'New note', h('div', { class: 'form' }, field('Title', title), field('Note', body)), [
      { label: 'Cancel', value: false },
      { label: 'Save', kind: 'primary', run: async () => {
        if (note) await call('NotesUpdate', note.id, title.value, body.value);
        else await call('NotesAdd', title.value, body.value);
        load();
        return true;
      } },
    ]);
  }

  mount(el, h('div', { class: 'card row' }, search, h('button', { type: 'button', class: 'btn primary', onclick: () => editor(null) }, icon('plus', 16), 'New note')), grid);
  load();
}

// The meta line of one reminder: the due time, then "done" or how far away it is.
export function reminderMeta(r, now = Date.now()) {
  return `${when(r.at)} · ${r.fired ? 'done' : ago(r.at, now)}`;
}

// The Reminders tab.
export function reminders(el) {
  let showFinished = false;
  let generation = 0;
  const list = h('div', { class: 'item-list' });
  const what = h('input', { type: 'text', placeholder: 'For example: Stretch', 'aria-label': 'Remind me to' });
  const at = h('input', { type: 'text', placeholder: 'at 6pm · in 20 minutes · tomorrow 9:00 · 2026-11-01 14:30', onkeydown: (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      add();
    }
  } });

  async function load() {
    const mine = ++generation;
    let rows;
    try {
      rows = await call('RemindersList', showFinished);
    } catch (err) {
      toast(message(err), { error: true });
      if (mine === generation) mount(list);
      return;
    }
    if (mine !== generation) return;
    if (!rows?.length) return mount(list, h('div', { class: 'empty muted' }, 'No upcoming reminders'));
    mount(list, rows.map((r) => h('div', { class: 'card item reminder', dataset: { id: r.id } }, icon('timer', 18),
      h('div', { class: 'item-main' }, h('div', { class: 'item-text' }, r.text ?? ''), h('div', { class: 'muted small' }, reminderMeta(r))),
      r.fired
        ? h('span', { class: 'tag muted' }, 'done')
        : h('button', { type: 'button', class: 'btn small', onclick: async () => {
            await guard(() => call('RemindersCancel', r.id));
            load();
          } }, 'Cancel'))));
  }

  async function add() {
    const missing = missingField([['what to be reminded of', what.value], ['when', at.value]]);
    if (missing) {
      toast(missing, { error: true });
      (what.value.trim() ? at : what).focus();
      return;
    }
    const ok = await guard(() => call('RemindersAdd', what.value, at.value).then(() => true));
    if (!ok) return;
    what.value = '';
    at.value = '';
    toast('Reminder set');
    load();
  }

  mount(el,
    h('div', { class: 'card' },
      h('div', { class: 'two-cols' }, h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'Remind me to'), what),
        h('label', { class: 'field' }, h('span', { class: 'field-label' }, 'When'), at)),
      h('div', { class: 'row' },
        switchEl(false, (on) => {
          showFinished = on;
          load();
        }, 'Show finished'),
        h('span', { class: 'grow' }, 'Show finished'),
        h('button', { type: 'button', class: 'btn primary', onclick: add }, icon('plus', 16), 'Add reminder'))),
    list);
  load();
}

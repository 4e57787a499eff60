// The Library page's frame: the tabs "Documents", "Notes" and "Reminders". The Notes and
// Reminders views are the framework's own (`pages/notes`); the Documents view belongs to the
// document library (`library_docs`).
// Calls: none itself. Events: none.

import { h } from '../../kit/dom.js';
import { shell, tabs } from '../../kit/pagekit.js';
import { notes, reminders } from '../notes/notes.js';
import { docsView } from './library_docs.js';

export const libraryViews = { docs: docsView, notes, reminders };

export function libraryPage(main) {
  const { page, body } = shell(main, 'Library', 'Your documents, notes and reminders. Every access is logged.');
  tabs(page, body, [['docs', 'Documents'], ['notes', 'Notes'], ['reminders', 'Reminders']], 'docs', (id, view) => {
    const draw = libraryViews[id];
    if (typeof draw === 'function') return draw(view);
    view.appendChild(h('div', { class: 'empty muted' }, 'The document library isn’t available in this version yet.'));
    return undefined;
  });
}

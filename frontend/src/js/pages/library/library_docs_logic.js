// The Library page's Documents view, its decisions that need no document: which call lists the
// documents, the lines of a row and of the access history, and the tags field read into a list.
// Pure: no DOM, no bridge calls, no events.

import { ago, bytes, when } from '../../kit/format.js';

export const SEARCH_DELAY_MS = 250;

// The listing call for the search box's text: [method, ...arguments].
/** @returns {['LibList', string] | ['LibSearch', string]} */
export function docListCall(search) {
  const q = String(search ?? '').trim();
  return q ? ['LibSearch', q] : ['LibList', ''];
}

// The tags field read as a list: split at commas, trimmed, empty items dropped.
export function parseTags(text) {
  return String(text ?? '').split(',').map((t) => t.trim()).filter(Boolean);
}

// The line under a document's title: size, source and the age of the last change.
export function docMeta(d, now = Date.now()) {
  return `${bytes(d?.size)} · ${d?.source || 'manual'} · updated ${ago(d?.updated, now)}`;
}

// The access history, newest first, one line per entry.
export function historyLines(entries) {
  return [...(entries ?? [])]
    .sort((a, b) => (Number(b?.ts) || 0) - (Number(a?.ts) || 0))
    .map((a) => `${when(a?.ts)}  ${a?.action ?? ''}  by ${a?.actor ?? ''}`);
}

// The save call of the editor: [method, id, title, content, tags].
export function saveCall(doc, title, content, tagsText) {
  return ['LibSave', doc?.id ?? '', String(title ?? ''), String(content ?? ''), parseTags(tagsText)];
}

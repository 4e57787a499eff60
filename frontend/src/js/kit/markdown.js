// The Markdown reader for model output: turns a text into a small tree of blocks and inline
// tokens that the `dom` module builds into elements with `h`. Text stays text: the tree holds no
// markup, only a fixed set of node types, and every link target has passed `safeUrl`. Pure: no
// DOM, no bridge calls, no events. Work is linear in the text: each line is looked at a bounded
// number of times and the inline search never goes back.
//
// Blocks: {type: "code", lang, text} | {type: "heading", level: 3|4, inline}
//   | {type: "list", ordered, items: [inline]} | {type: "quote", inline}
//   | {type: "table", head: [inline], rows: [[inline]]} | {type: "para", lines: [inline]}
// Inline: a list of strings (text) and {type: "code", text} | {type: "strong", inline}
//   | {type: "em", inline} | {type: "link", href, label}.

import { safeUrl } from './safe.js';

const FENCE_OPEN = /^```[ \t]*([A-Za-z0-9_+-]*)[ \t]*$/;
const FENCE_CLOSE = /^```[ \t]*$/;
const BLANK = /^\s*$/;
const HEADING = /^(#{1,6})[ \t]+(.*)$/;
const LIST_ITEM = /^[ \t]*(?:([-*+])|(\d+)[.)])[ \t]+(.*)$/;
const QUOTE = /^>[ \t]?(.*)$/;
const TABLE_ROW = /^\|.*\|[ \t]*$/;
const TABLE_SEPARATOR = /^\|[|: \t-]*\|[ \t]*$/;

function cells(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => inline(c.trim()));
}

// Reads the text into blocks.
export function parseMarkdown(text) {
  const lines = String(text ?? '').replace(/\r\n/g, '\n').split('\n');
  const blocks = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      let j = i + 1;
      while (j < lines.length && !FENCE_CLOSE.test(lines[j])) j++;
      blocks.push({ type: 'code', lang: fence[1], text: lines.slice(i + 1, j).join('\n') });
      i = j + 1;
      continue;
    }
    if (BLANK.test(line)) {
      i++;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ type: 'heading', level: heading[1].length <= 2 ? 3 : 4, inline: inline(heading[2]) });
      i++;
      continue;
    }
    const first = LIST_ITEM.exec(line);
    if (first) {
      const items = [];
      for (let m; i < lines.length && (m = LIST_ITEM.exec(lines[i])); i++) items.push(inline(m[3]));
      blocks.push({ type: 'list', ordered: first[2] !== undefined, items });
      continue;
    }
    if (QUOTE.test(line)) {
      const parts = [];
      for (let m; i < lines.length && (m = QUOTE.exec(lines[i])); i++) parts.push(m[1]);
      blocks.push({ type: 'quote', inline: inline(parts.join(' ')) });
      continue;
    }
    if (TABLE_ROW.test(line) && i + 1 < lines.length && TABLE_SEPARATOR.test(lines[i + 1])) {
      const head = cells(line);
      const rows = [];
      for (i += 2; i < lines.length && TABLE_ROW.test(lines[i]); i++) rows.push(cells(lines[i]));
      blocks.push({ type: 'table', head, rows });
      continue;
    }
    // A paragraph always takes its first line, so a line that merely starts with three
    // backquotes (not a fence) is shown as text and the reader moves on.
    const para = [inline(line)];
    for (i++; i < lines.length; i++) {
      const l = lines[i];
      if (BLANK.test(l) || l.startsWith('```') || HEADING.test(l) || LIST_ITEM.test(l)) break;
      para.push(inline(l));
    }
    blocks.push({ type: 'para', lines: para });
  }
  return blocks;
}

// The inline patterns as one alternation: a regular expression takes the leftmost match and,
// at the same place, the first alternative, which is exactly "the first of" the patterns in this
// order: code, bold, emphasis, link, bare address. Every alternative stops at the character that
// would start another attempt of its own kind ("`", "*", "["), so failed attempts never rescan
// the same text and one search per token keeps the work linear.
const INLINE =
  /`([^`\n]+)`|\*\*([^*\n]+)\*\*|\*([^*\n]+)\*|\[([^[\]\n]+)\]\((https?:\/\/[^\s)[]+)\)|https?:\/\/[^\s<>()]+/g;
const URL_TAIL = /[.,;:!?'"()]+$/;

// Reads one stretch of text into inline tokens.
export function inline(text) {
  const out = [];
  const pushText = (t) => {
    if (!t) return;
    if (typeof out[out.length - 1] === 'string') out[out.length - 1] += t;
    else out.push(t);
  };
  let pos = 0;
  for (;;) {
    INLINE.lastIndex = pos;
    const m = INLINE.exec(text);
    if (!m) break;
    pushText(text.slice(pos, m.index));
    let end = m.index + m[0].length;
    if (m[1] !== undefined) out.push({ type: 'code', text: m[1] });
    else if (m[2] !== undefined) out.push({ type: 'strong', inline: inline(m[2]) });
    else if (m[3] !== undefined) out.push({ type: 'em', inline: inline(m[3]) });
    else if (m[4] !== undefined) out.push({ type: 'link', href: safeUrl(m[5]), label: m[4] });
    else {
      const url = m[0].replace(URL_TAIL, '');
      end = m.index + url.length;
      if (/^https?:\/\/$/.test(url)) pushText(url);
      else out.push({ type: 'link', href: safeUrl(url), label: url });
    }
    pos = end;
  }
  pushText(text.slice(pos));
  return out;
}

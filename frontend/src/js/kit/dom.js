// The element module every page imports: `h` and its helpers, the link and source filters, the
// safe Markdown renderer for model output, toasts and modals, the small controls and the text
// formatters. Markdown is read by the pure `markdown` reader and built here with `h` only, so a
// reply can add nothing but the fixed set of elements below, with text as text. Links never
// navigate the page: a click hands the link to the link opener (set by the main page).
// No bridge calls, no events.

import { h } from './element.js';
import { parseMarkdown } from './markdown.js';
import { showDirectionControls, showOverrides } from './safe.js';

export { h, append, clear, mount, icon, focusSoon } from './element.js';
export { safeUrl, safeSrc, showDirectionControls, showOverrides } from './safe.js';
export { toast, modal, confirmBox, promptBox, placeToasts } from './overlay.js';
export { switchEl, seg, select, field } from './controls.js';
export { ago, dur, when, bytes, debounce } from './format.js';
export { ICONS } from './icons.js';

let openLink = null;

// Sets the function that opens links clicked in rendered Markdown.
export function setLinkOpener(fn) {
  openLink = typeof fn === 'function' ? fn : null;
}

// Outside text keeps its own direction: every block is laid out by its first strong letter
// (`dir="auto"`, isolated from its neighbours), an override in prose shows as its code, and in
// code spans and links, where file names and addresses are read, every direction control does.
function inlineNodes(tokens) {
  return tokens.map((t) => {
    if (typeof t === 'string') return showOverrides(t);
    if (t.type === 'code') return h('code', { dir: 'auto' }, showDirectionControls(t.text));
    if (t.type === 'strong') return h('strong', {}, inlineNodes(t.inline));
    if (t.type === 'em') return h('em', {}, inlineNodes(t.inline));
    const follow = (e) => {
      e.preventDefault();
      if (t.href && openLink) openLink(t.href);
    };
    return h('a', { href: t.href, dir: 'auto', rel: 'noopener noreferrer', onclick: follow, onauxclick: follow }, showDirectionControls(t.label));
  });
}

function codeBlock(block) {
  const copy = h('button', {
    type: 'button',
    class: 'copy',
    onclick: async () => {
      try {
        await navigator.clipboard.writeText(block.text);
      } catch {
        return; // nothing copied: the button keeps saying "Copy"
      }
      copy.textContent = 'Copied';
      setTimeout(() => (copy.textContent = 'Copy'), 1200);
    },
  }, 'Copy');
  return h('pre', { class: 'code', dir: 'ltr', dataset: { lang: block.lang } }, copy, h('code', {}, showOverrides(block.text)));
}

function blockNode(b) {
  switch (b.type) {
    case 'code':
      return codeBlock(b);
    case 'heading':
      return h(b.level === 3 ? 'h3' : 'h4', { dir: 'auto' }, inlineNodes(b.inline));
    case 'list':
      return h(b.ordered ? 'ol' : 'ul', { dir: 'auto' }, b.items.map((it) => h('li', { dir: 'auto' }, inlineNodes(it))));
    case 'quote':
      return h('blockquote', { dir: 'auto' }, inlineNodes(b.inline));
    case 'table':
      return h(
        'table',
        {},
        h('thead', {}, h('tr', {}, b.head.map((c) => h('th', { dir: 'auto' }, inlineNodes(c))))),
        h('tbody', {}, b.rows.map((r) => h('tr', {}, r.map((c) => h('td', { dir: 'auto' }, inlineNodes(c)))))),
      );
    default:
      return h('p', { dir: 'auto' }, b.lines.map((l, i) => (i ? [h('br'), inlineNodes(l)] : inlineNodes(l))));
  }
}

// Renders model output (or any untrusted text) as a document fragment.
export function markdown(text) {
  const frag = document.createDocumentFragment();
  for (const b of parseMarkdown(text)) frag.appendChild(blockNode(b));
  return frag;
}

// Building elements: `h`, the one way a page creates an element, with its safety rules (text
// goes in as text nodes, `href` passes `safeUrl`, `src` passes `safeSrc`, no inline handlers),
// plus `append`, `clear`, `mount` and the SVG `icon`. Touches the DOM only when called. No bridge
// calls, no events.

import { ICONS } from './icons.js';
import { safeSrc, safeUrl } from './safe.js';

const BOOLEAN_PROPS = new Set(['checked', 'disabled', 'hidden', 'selected', 'multiple']);
const SVG_NS = 'http://www.w3.org/2000/svg';

// Creates one element. Attributes: undefined, null and false are skipped; `class`, `style`
// (object), `dataset`, `on<event>` (function), `value`, the boolean properties, `href` and `src`
// (only when the filters accept them) are handled as properties; anything else becomes an
// attribute (true → ""). Children are flattened; nodes are appended, everything else as text.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (key === 'class') el.className = v;
    else if (key === 'style' && typeof v === 'object') Object.assign(el.style, v);
    else if (key === 'dataset') Object.assign(el.dataset, v);
    else if (key.startsWith('on')) {
      // A text here would become inline script: only functions are taken.
      if (typeof v === 'function') el.addEventListener(key.slice(2).toLowerCase(), v);
    } else if (key === 'value') el.value = v;
    else if (BOOLEAN_PROPS.has(key)) el[key] = Boolean(v);
    else if (key === 'href') {
      const url = safeUrl(String(v));
      if (url) el.setAttribute('href', url);
    } else if (key === 'src') {
      const src = safeSrc(String(v));
      if (src) el.setAttribute('src', src);
    } else el.setAttribute(key, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

// Appends children (flattened to any depth; null, undefined and false skipped; non-nodes as
// text). Returns the element.
export function append(el, children) {
  const list = Array.isArray(children) ? children.flat(Infinity) : [children];
  for (const c of list) {
    if (c === null || c === undefined || c === false) continue;
    el.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// Removes all children of the element. Returns it.
export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Replaces the element's children. Returns it.
export function mount(el, ...children) {
  return append(clear(el), children);
}

// An SVG icon: the named path, or the name itself taken as path data.
export function icon(name, size = 18, opts = {}) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const attrs = {
    width: size,
    height: size,
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: opts.stroke || 'currentColor',
    'stroke-width': opts.width || 1.8,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
  };
  if (opts.class) attrs.class = opts.class;
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', Object.hasOwn(ICONS, name) ? ICONS[name] : String(name));
  svg.appendChild(path);
  return svg;
}

// Focuses `target()` after `ms`, once the element is painted, unless `when()` says no or the
// user is already typing in another field by then: a late timer must never move what is being
// typed somewhere else.
export function focusSoon(target, ms = 30, when = () => true) {
  setTimeout(() => {
    if (!when()) return;
    const el = target();
    if (!el) return;
    const a = el.ownerDocument?.activeElement;
    const typing = a && a !== el && (a.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName));
    if (!typing) el.focus();
  }, ms);
}

// A tiny stand-in for the browser's document, enough for the framework's element code under
// node: elements, text nodes, fragments, attributes, style properties, dataset, listeners and a
// simple querySelector. Not a browser: no layout, no parsing of markup (there is no innerHTML).

class FakeNode {
  constructor(type) {
    this.nodeType = type;
    this.parentNode = null;
    this.childNodes = [];
    this.listeners = new Map();
  }
  get firstChild() {
    return this.childNodes[0] ?? null;
  }
  get children() {
    return this.childNodes.filter((n) => n.nodeType === 1);
  }
  get firstElementChild() {
    return this.children[0] ?? null;
  }
  get lastElementChild() {
    return this.children.at(-1) ?? null;
  }
  get isConnected() {
    let n = this;
    while (n.parentNode) n = n.parentNode;
    return n === globalThis.document;
  }
  get textContent() {
    return this.nodeType === 3 ? this.data : this.childNodes.map((c) => c.textContent).join('');
  }
  set textContent(t) {
    this.replaceChildren(globalThis.document.createTextNode(String(t)));
  }
  appendChild(n) {
    return this.insertBefore(n, null);
  }
  insertBefore(n, ref) {
    const list = n.nodeType === 11 ? [...n.childNodes] : [n];
    for (const c of list) {
      c.remove();
      const i = ref ? this.childNodes.indexOf(ref) : -1;
      if (i < 0) this.childNodes.push(c);
      else this.childNodes.splice(i, 0, c);
      c.parentNode = this;
    }
    return n;
  }
  removeChild(n) {
    n.remove();
    return n;
  }
  remove() {
    if (!this.parentNode) return;
    const list = this.parentNode.childNodes;
    list.splice(list.indexOf(this), 1);
    this.parentNode = null;
  }
  replaceChildren(...nodes) {
    for (const c of [...this.childNodes]) c.remove();
    for (const n of nodes) this.appendChild(n);
  }
  append(...nodes) {
    for (const n of nodes) this.appendChild(typeof n === 'string' ? globalThis.document.createTextNode(n) : n);
  }
  addEventListener(type, fn, capture) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push({ fn, capture: Boolean(capture) });
  }
  removeEventListener(type, fn, capture) {
    const l = this.listeners.get(type) ?? [];
    const i = l.findIndex((x) => x.fn === fn && x.capture === Boolean(capture));
    if (i >= 0) l.splice(i, 1);
  }
  dispatchEvent(ev) {
    ev.target ??= this;
    for (const { fn } of [...(this.listeners.get(ev.type) ?? [])]) {
      if (ev.stopped) break;
      fn(ev);
    }
    return !ev.defaultPrevented;
  }
  *walk() {
    for (const c of this.childNodes) {
      yield c;
      yield* c.walk();
    }
  }
  querySelector(sel) {
    const alts = sel.split(',').map((s) => s.trim());
    for (const n of this.walk()) {
      if (n.nodeType === 1 && alts.some((a) => n.matches(a))) return n;
    }
    return null;
  }
}

class FakeText extends FakeNode {
  constructor(data) {
    super(3);
    this.data = data;
  }
}

class FakeElement extends FakeNode {
  constructor(tag, ns) {
    super(1);
    this.tagName = tag.toUpperCase();
    this.localName = tag;
    this.namespaceURI = ns ?? 'http://www.w3.org/1999/xhtml';
    this.attributes = new Map();
    this.dataset = {};
    const props = new Map();
    this.style = {
      setProperty: (k, v) => props.set(k, String(v)),
      removeProperty: (k) => props.delete(k),
      getPropertyValue: (k) => props.get(k) ?? '',
      get customProps() {
        return Object.fromEntries(props);
      },
    };
    this.value = '';
    this.disabled = false;
  }
  get className() {
    return this.attributes.get('class') ?? '';
  }
  set className(v) {
    this.attributes.set('class', String(v));
  }
  get id() {
    return this.attributes.get('id') ?? '';
  }
  setAttribute(k, v) {
    this.attributes.set(k, String(v));
  }
  getAttribute(k) {
    return this.attributes.has(k) ? this.attributes.get(k) : null;
  }
  hasAttribute(k) {
    return this.attributes.has(k);
  }
  matches(sel) {
    if (sel.startsWith('.')) return this.className.split(/\s+/).includes(sel.slice(1));
    if (sel.startsWith('#')) return this.id === sel.slice(1);
    return this.localName === sel.toLowerCase();
  }
  click() {
    if (this.disabled) return;
    this.dispatchEvent(new FakeEvent('click'));
  }
  focus() {
    globalThis.document.activeElement = this;
  }
}

export class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    Object.assign(this, init);
    this.defaultPrevented = false;
    this.stopped = false;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
  stopPropagation() {
    this.stopped = true;
  }
  stopImmediatePropagation() {
    this.stopped = true;
  }
}

// Installs a fresh document with the main page's layers (#toasts, #modal-layer) as globals.
export function installDOM() {
  const doc = new FakeNode(9);
  Object.assign(doc, {
    createElement: (tag) => new FakeElement(tag),
    createElementNS: (ns, tag) => new FakeElement(tag, ns),
    createTextNode: (t) => new FakeText(String(t)),
    createDocumentFragment: () => new FakeNode(11),
    getElementById: (id) => doc.querySelector('#' + id),
    activeElement: null,
  });
  globalThis.Node = FakeNode;
  globalThis.document = doc;
  globalThis.window = new FakeNode(0);
  const html = new FakeElement('html');
  doc.appendChild(html);
  doc.documentElement = html;
  const body = new FakeElement('body');
  html.appendChild(body);
  doc.body = body;
  for (const id of ['toasts', 'modal-layer']) {
    const el = new FakeElement('div');
    el.setAttribute('id', id);
    body.appendChild(el);
  }
  return doc;
}

export function uninstallDOM() {
  delete globalThis.Node;
  delete globalThis.document;
  delete globalThis.window;
}

// Every element under a node (the node included when it is one).
export function elements(node) {
  const out = node.nodeType === 1 ? [node] : [];
  for (const n of node.walk()) if (n.nodeType === 1) out.push(n);
  return out;
}

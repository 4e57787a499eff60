// The page runtime of the desktop window, injected at document start into the
// main frame. The shell calls this file's function with its configuration:
//   { name: "API", methods: ["Send", ...] }
// and optionally a `transport` { call(method, argsJSON) -> Promise<text>,
// op(name) } that replaces WebKit's message handlers (page tests in another
// browser use an HTTP transport with the same file).
//
// It defines:
//   window[name]: one function per method name, each returning a promise of
//     the decoded JSON answer; the promise rejects with an Error whose message
//     is the back end's error text. Names not listed are absent.
//   window.__ardunRT: on(event, fn) -> unsubscribe; emit(event, payloadText)
//     (called by the shell with the payload's JSON text); show(), minimise(),
//     toggleMaximise(), hide(), quit().
// A primary-button press on an element whose computed `--ardun-drag` is
// "drag" starts moving the window; "no-drag" (inherited by descendants)
// keeps controls inside a title bar clickable.
(function (config) {
  'use strict';
  if (window.__ardunRT) return;
  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  const transport = config.transport || {
    call: (m, a) => handlers.ardun.postMessage({ m, a }),
    op: (name) => handlers.ardunrt.postMessage(name),
  };

  const listeners = new Map();
  const rt = {
    on(event, fn) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = { fn };
      set.add(entry);
      return () => set.delete(entry);
    },
    emit(event, text) {
      const set = listeners.get(event);
      if (!set) return;
      let payload;
      try {
        payload = JSON.parse(text);
      } catch (e) {
        payload = text;
      }
      for (const entry of [...set]) {
        try {
          entry.fn(payload);
        } catch (err) {
          console.error('listener', event, err);
        }
      }
    },
    show: () => transport.op('show'),
    minimise: () => transport.op('minimise'),
    toggleMaximise: () => transport.op('toggleMaximise'),
    hide: () => transport.op('hide'),
    quit: () => transport.op('quit'),
  };
  Object.defineProperty(window, '__ardunRT', { value: Object.freeze(rt) });

  const api = {};
  for (const method of config.methods || []) {
    api[method] = (...args) =>
      Promise.resolve(transport.call(method, JSON.stringify(args))).then(
        (text) => (text === '' || text == null ? null : JSON.parse(text)),
        (err) => {
          throw new Error(typeof err === 'string' ? err : (err && err.message) || String(err));
        });
  }
  if (config.name) Object.defineProperty(window, config.name, { value: Object.freeze(api), enumerable: true });

  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || !(ev.target instanceof Element)) return;
    const mark = getComputedStyle(ev.target).getPropertyValue('--ardun-drag').trim();
    if (mark === 'drag') {
      ev.preventDefault();
      transport.op('drag');
    }
  }, true);
})

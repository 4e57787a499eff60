// The page runtime the desktop shell injects (src/webview/rt/runtime.js), loaded as it is into a
// fresh window object, with a transport that answers byte for byte as the shell's window does:
// a bound call resolves with the back end's JSON text (a JSON string for a string result) or
// rejects with the error text as a plain string; an event arrives as its name and JSON text.
import fs from 'node:fs';

const SOURCE = fs.readFileSync(new URL('../../src/webview/rt/runtime.js', import.meta.url), 'utf8');

// `backend` maps method names to functions (...args) → result value (JSON-encoded here, as the
// back end does) or a thrown Error (its message becomes the rejection text). `name` is the
// bound object's name ("API" in the main window, "WidgetBridge" in the widget).
export function loadRuntime(backend, { name = 'API' } = {}) {
  const win = {};
  const ops = [];
  const calls = [];
  const transport = {
    call(method, argsJSON) {
      calls.push([method, argsJSON]);
      const fn = backend[method];
      if (!fn) return Promise.reject(`Unknown API method ${method}`);
      try {
        const result = fn(...JSON.parse(argsJSON));
        return Promise.resolve(result).then(
          (value) => (value === undefined ? 'null' : JSON.stringify(value)),
          (err) => Promise.reject(String(err?.message ?? err)));
      } catch (err) {
        return Promise.reject(String(err?.message ?? err));
      }
    },
    op: (op) => ops.push(op),
  };
  const doc = { addEventListener() {} };
  // eslint-disable-next-line no-new-func
  const factory = new Function('window', 'document', 'getComputedStyle', 'Element', `return (${SOURCE}\n);`);
  factory(win, doc, () => ({ getPropertyValue: () => '' }), class {})({
    name,
    methods: Object.keys(backend),
    transport,
  });
  return {
    bound: win[name],
    rt: win.__ardunRT,
    ops,
    calls,
    // What the shell's Emit does: the payload goes as its JSON text.
    emit: (event, payload) => win.__ardunRT.emit(event, JSON.stringify(payload)),
    // Makes the bound object and the runtime visible to the page modules.
    install() {
      globalThis[name] = win[name];
      globalThis.__ardunRT = win.__ardunRT;
    },
  };
}

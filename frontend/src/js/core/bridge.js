// The page bridge: the one way a page reaches the back end. It finds how the page is connected
// (the bound `API` object of the main window, the bound `WidgetBridge` of the widget window, or a
// development server over HTTP), makes calls, delivers back-end events to listeners and passes
// window operations to the shell's page runtime (`window.__ardunRT`).
// Calls: any API method by name (`call`); in the widget window through `WidgetBridge.Call`.
// Events: whatever names pages subscribe to with `on`; "*" receives every event.
// Touches no DOM; only the globals the shell injects, `fetch` and `EventSource`.

const root = globalThis;

const CONNECT_WAIT_MS = 2000; // measured in time: a hidden window's timers may run once a second
const CONNECT_POLL_MS = 50;
const METHOD_NAME = /^[A-Za-z]{2,40}$/;

// The API methods that answer a list: the back end encodes an empty list as null.
export const LISTS = new Set([
  'Providers', 'SetProviderKey', 'ConfigureProvider', 'TestProvider', 'Conversations', 'Messages',
  'PendingApprovals', 'ListFolder', 'MemoryList', 'MemorySearch', 'BriselKnowledge', 'BriselSearch',
  'ToolsList', 'Grants', 'AuditLog', 'NotesList', 'RemindersList', 'BeesList', 'BeeLogs', 'LibList',
  'LibSearch', 'LibHistory', 'ConnectorsList', 'HubStatus', 'HubContacts', 'HubHistory', 'RulesList',
  'CloudList', 'Health', 'HealAll', 'Features', 'TTSElevenVoices', 'TTSLocalVoices', 'TTSDesign',
  'Creations', 'CloudDevices',
]);

let mode = 'none'; // none | bound | widget | http
let devToken = '';
const listeners = new Map(); // event name → Set of listener functions; "*" gets every event
const subscribed = new Set(); // names registered with the shell's page runtime (once each)

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function asError(failure) {
  if (typeof failure === 'string') return new Error(failure);
  return new Error(failure?.message ?? String(failure));
}

// The shell's page runtime has already decoded every answer and every event payload: a string
// here is a string result ("no result" comes as null or undefined), never JSON text to parse.
function settled(answer) {
  return answer === undefined ? null : answer;
}

function dispatch(name, payload) {
  for (const fn of [...(listeners.get(name) ?? [])]) {
    try {
      fn(payload);
    } catch (err) {
      console.error('listener', name, err);
    }
  }
  for (const fn of [...(listeners.get('*') ?? [])]) {
    try {
      fn(name, payload);
    } catch (err) {
      console.error('listener *', err);
    }
  }
}

function subscribe(name) {
  if ((mode !== 'bound' && mode !== 'widget') || name === '*' || subscribed.has(name)) return;
  const rt = root.__ardunRT;
  if (!rt || typeof rt.on !== 'function') return;
  subscribed.add(name);
  rt.on(name, (payload) => dispatch(name, settled(payload)));
}

async function connectHTTP() {
  let token = '';
  try {
    const res = await root.fetch('/dev-token', { cache: 'no-store' });
    if (res.ok) token = (await res.json())?.token;
  } catch {
    token = '';
  }
  if (typeof token !== 'string' || token === '') return false;
  devToken = token;
  mode = 'http';
  if (typeof root.EventSource === 'function') {
    const events = new root.EventSource('/events?token=' + encodeURIComponent(token));
    events.onmessage = (msg) => {
      let ev;
      try {
        ev = JSON.parse(msg.data);
      } catch {
        return;
      }
      if (ev && typeof ev.name === 'string') dispatch(ev.name, ev.data);
    };
  }
  return true;
}

// Finds the connection and returns the mode; throws "Ardun core is not reachable".
export async function connect() {
  if (mode !== 'none') return mode;
  const start = Date.now();
  for (;;) {
    if (root.API) mode = 'bound';
    else if (root.WidgetBridge) mode = 'widget';
    if (mode !== 'none') {
      for (const name of listeners.keys()) subscribe(name);
      return mode;
    }
    if (Date.now() - start >= CONNECT_WAIT_MS) break;
    await sleep(CONNECT_POLL_MS);
  }
  if (await connectHTTP()) return mode;
  throw new Error('Ardun core is not reachable');
}

// One back-end call; resolves with its result or throws an error carrying the back end's text.
/**
 * @template {keyof ArdunBoundAPI} M
 * @param {M} method
 * @param {Parameters<ArdunBoundAPI[M]>} args
 * @returns {Promise<any>}
 */
export async function call(method, ...args) {
  if (typeof method !== 'string' || !METHOD_NAME.test(method)) throw new Error('bad method');
  let result;
  if (mode === 'bound') {
    const api = root.API;
    if (!api || typeof api[method] !== 'function') throw new Error('Unknown API method ' + method);
    try {
      result = settled(await api[method](...args));
    } catch (err) {
      throw asError(err);
    }
  } else if (mode === 'widget') {
    try {
      result = settled(await root.WidgetBridge.Call(method, JSON.stringify(args)));
    } catch (err) {
      throw asError(err);
    }
  } else if (mode === 'http') {
    const res = await root.fetch('/api/' + method, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Dev-Token': devToken },
      body: JSON.stringify(args),
    });
    if (!res.ok) {
      const text = (await res.text()).trim();
      throw new Error(text || 'HTTP ' + res.status);
    }
    const reply = await res.json();
    if (reply?.error) throw new Error(String(reply.error));
    result = reply?.result ?? null;
  } else {
    throw new Error('Not connected');
  }
  if (result === null && LISTS.has(method)) return [];
  return result;
}

// Adds a listener for a back-end event ("*" for all, called with (name, payload)); returns the
// function that removes this listener again. May be used before `connect`.
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  const set = listeners.get(name);
  const entry = (...a) => fn(...a); // a fresh entry, so the same function can be added twice
  set.add(entry);
  subscribe(name);
  return () => set.delete(entry);
}

// Dispatches an event to this page's own listeners only.
export function emitLocal(name, payload) {
  dispatch(name, payload);
}

export const isDesktop = () => mode === 'bound' || mode === 'widget';
export const isWidget = () => mode === 'widget';
export const widgetBridge = () => (mode === 'widget' ? root.WidgetBridge : undefined);

function windowOp(op) {
  return () => {
    const rt = root.__ardunRT;
    if (rt && typeof rt[op] === 'function') rt[op]();
  };
}

// Window controls, passed to the shell's page runtime; nothing happens in an ordinary browser.
export const win = Object.freeze({
  show: windowOp('show'),
  minimise: windowOp('minimise'),
  toggleMaximise: windowOp('toggleMaximise'),
  quit: windowOp('quit'),
  hide: windowOp('hide'),
});

// Test page: reports what it sees through the bound object, echoes event
// bursts back, and tries to leave the app when asked (the test clicks the
// link with the pointer).
import { tag } from './mod.js';

const marker = Math.random().toString(36);
window.__marker = marker;
const burst = [];
__ardunRT.on('burst', (p) => {
  burst.push(p);
  if (burst.length === 200) API.Burst(burst);
});
__ardunRT.on('navigate', () => {
  location.href = 'ardun://other/index.html';
  setTimeout(() => API.After(location.href, window.__marker === marker), 500);
});

const missing = await fetch('missing.txt');
const data = await fetch('data.json');
// A page that declares its own policy gets it as its header; anything else the window's.
const ownPolicy = (await fetch('policy.html')).headers.get('content-security-policy');
const info = {
  tag,
  origin: location.origin,
  missing: missing.status,
  jsonType: data.headers.get('content-type'),
  json: await data.json(),
  unknown: typeof API.NotThere,
  ownPolicy,
  policy: data.headers.get('content-security-policy'),
};
// The content security policy refuses inline script and eval.
const inline = document.createElement('script');
inline.textContent = 'window.__inline = 1';
document.head.append(inline);
info.inline = window.__inline === 1;
try {
  info.eval = eval('1 + 1') === 2;
} catch (e) {
  info.eval = false;
}
try {
  info.echo = await API.Echo('a"b', 2);
} catch (e) {
  info.echo = 'error: ' + e.message;
}
try {
  await API.Fail();
  info.fail = 'resolved';
} catch (e) {
  info.fail = e.message;
}
API.Ready(info);

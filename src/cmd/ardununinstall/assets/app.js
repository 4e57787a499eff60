// The farewell page of the uninstaller: the options, progress, done and error views and the title
// bar's buttons. It uses only the bound object `App` (Version,
// BeginUninstall, OpenBye, Quit, RunClassic) and the shell's page runtime (events, minimise,
// close). Events: "uninstall:progress" {pct, text}, "uninstall:done", "uninstall:error"
// {message}.

import { clampPct, railMarks, errorText } from './logic.js';

const App = window.App;
const rt = window.__ardunRT;
const $ = (id) => document.getElementById(id);

let running = false; // a run started from this page has not ended
let byeOpened = false;
let current = 'options';

const VIEWS = ['options', 'progress', 'done', 'error'];
const FOCUS = { options: 'go', done: 'bye', error: 'retry' };

function show(view) {
  current = view;
  for (const v of VIEWS) {
    const el = $('v-' + v);
    el.hidden = v !== view;
    el.classList.toggle('rise', v === view);
  }
  const focus = FOCUS[view];
  if (focus) $(focus).focus();
}

// The rail's stops, built once.
const stops = railMarks(0).map((m) => {
  const li = document.createElement('li');
  const dot = document.createElement('i');
  const label = document.createElement('span');
  label.textContent = m.label;
  li.append(dot, label);
  $('rail').append(li);
  return li;
});

function progress(pct, text) {
  const p = clampPct(pct);
  $('pct').textContent = String(Math.round(p));
  $('bar').setAttribute('aria-valuenow', String(Math.round(p)));
  $('fill').style.width = p + '%';
  if (typeof text === 'string' && text !== '') $('step').textContent = text;
  railMarks(p).forEach((m, i) => {
    stops[i].classList.toggle('done', m.done);
    stops[i].classList.toggle('now', m.now);
  });
}

function showError(message) {
  running = false;
  $('error-text').textContent = errorText(message);
  show('error');
}

function start() {
  if (running) return;
  running = true;
  progress(0, 'Preparing');
  show('progress');
  if (typeof App?.BeginUninstall !== 'function') {
    showError('The uninstaller is not available in this window.');
    return;
  }
  App.BeginUninstall({ KeepData: $('keep').checked }).catch((err) => showError(err));
}

function closeWindow() {
  if (typeof App?.Quit === 'function') App.Quit().catch(() => rt?.quit());
  else rt?.quit();
}

const closeUnlessRunning = () => {
  if (!running) closeWindow();
};

function openBye() {
  if (byeOpened) return;
  byeOpened = true;
  App?.OpenBye?.().catch(() => {});
}

const classic = () => App?.RunClassic?.().catch((err) => showError(err));

$('go').addEventListener('click', start);
$('retry').addEventListener('click', start);
$('keep-link').addEventListener('click', closeWindow);
$('done-close').addEventListener('click', closeWindow);
$('close').addEventListener('click', closeUnlessRunning);
$('min').addEventListener('click', () => rt?.minimise());
$('classic').addEventListener('click', classic);
$('classic2').addEventListener('click', classic);
$('bye').addEventListener('click', openBye);

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    closeUnlessRunning();
  } else if (e.key === 'Enter' && current === 'options' && !(document.activeElement instanceof HTMLButtonElement)) {
    e.preventDefault();
    start();
  }
});

rt?.on('uninstall:progress', (p) => {
  if (!p || typeof p !== 'object' || !Object.keys(p).length) return;
  if (current !== 'progress') show('progress');
  progress(p.pct, p.text);
});
rt?.on('uninstall:done', () => {
  running = false;
  progress(100, 'Ardun has been uninstalled');
  setTimeout(() => {
    show('done');
    openBye();
  }, 500);
});
rt?.on('uninstall:error', (p) => showError(p?.message));

App?.Version?.().then((v) => {
  if (typeof v !== 'string' || !v) return;
  $('title-version').textContent = 'Uninstall ' + v;
  $('foot-version').textContent = ' · ' + v;
}, () => {});

show('options');

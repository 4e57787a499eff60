// The page kit: the standard page shell (header with title, description and actions, then a
// body), tabs whose late asynchronous renders never fill the live page, number tiles, and the
// subscription to page-internal DOM events ("ardun:…"). No bridge calls, no back-end events.

import { h } from './element.js';
import { message } from './words.js';

// Appends the standard page to main; returns {page, body}.
export function shell(main, title, description, actions = []) {
  const body = h('div', { class: 'page-body' });
  const page = h(
    'section',
    { class: 'page' },
    h(
      'header',
      { class: 'page-head' },
      h('div', { class: 'page-titles' }, h('h2', {}, title), description ? h('p', { class: 'muted' }, description) : null),
      h('div', { class: 'page-actions' }, actions),
    ),
    body,
  );
  main.appendChild(page);
  return { page, body };
}

// A tab bar inserted before the body. render(id, view) draws one tab into a fresh view; a
// failing asynchronous render is logged and shown only while its view is still on the page.
// Returns {redraw, current} (current reads the selected id).
export function tabs(page, body, list, initial, render) {
  let current = initial;
  const buttons = list.map(([id, label]) =>
    h('button', {
      type: 'button',
      role: 'tab',
      dataset: { tab: id },
      onclick: () => {
        current = id;
        draw();
      },
    }, label),
  );
  page.insertBefore(h('div', { class: 'tabs', role: 'tablist' }, buttons), body);

  const showFailure = (view, err) => {
    console.error('tab', current, err);
    if (view.isConnected) view.appendChild(h('div', { class: 'bad' }, message(err)));
  };
  function draw() {
    list.forEach(([id], i) => {
      buttons[i].className = id === current ? 'on' : '';
      buttons[i].setAttribute('aria-selected', String(id === current));
    });
    const view = h('div', { class: 'tab-view' });
    body.replaceChildren(view);
    try {
      const result = render(current, view);
      if (result && typeof result.then === 'function') result.catch((err) => showFailure(view, err));
    } catch (err) {
      showFailure(view, err);
    }
  }
  draw();
  return {
    redraw: draw,
    get current() {
      return current;
    },
  };
}

// A number-and-label tile.
export function stat(value, label) {
  return h('div', { class: 'stat' }, h('b', {}, String(value)), h('span', {}, label));
}

// Subscribes cb (called with the DOM event) to a page-internal event on the document; returns
// the function that unsubscribes.
export function listen(name, cb) {
  document.addEventListener(name, cb);
  return () => document.removeEventListener(name, cb);
}

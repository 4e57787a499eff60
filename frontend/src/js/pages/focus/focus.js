// The Focus page: the focus timer as a large clock with a progress bar, the session length and
// label, start, pause, resume and end, and the sessions completed. The clock counts down here
// between the back end's state reports, which replace the page's copy.
// Calls: FocusState, FocusStart, FocusPause, FocusResume, FocusStop.
// Events: "focus:state".

import { call, on, guard } from '../../core/state.js';
import { h, mount, confirmBox, field, seg } from '../../kit/dom.js';
import { shell } from '../../kit/pagekit.js';
import { PRESETS, idleState, isActive, clampLength, secondsShown, clockText, progress, tagText, phaseLine } from './focus_logic.js';

export function focusPage(main) {
  let st = idleState();
  let length = 25;
  const tag = h('span', { class: 'tag focus-tag' });
  const clock = h('div', { class: 'focus-clock' }, '25:00');
  const phase = h('div', { class: 'muted focus-phase' });
  const fill = h('div', { class: 'bar-fill' });
  const bar = h('div', { class: 'bar-track focus-bar', role: 'progressbar', 'aria-label': 'Session progress', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0 }, fill);
  const controls = h('div', { class: 'row focus-controls' });
  const presets = h('div', { class: 'focus-presets' });
  const custom = h('input', { type: 'number', min: 1, max: 180, value: '25', 'aria-label': 'Custom length (minutes)', onchange: () => {
    length = clampLength(custom.value);
    custom.value = String(length);
    paintPresets();
    draw();
  } });
  const label = h('input', { type: 'text', maxlength: 120, placeholder: 'What are you working on? (optional)', 'aria-label': 'What are you working on?' });
  const done = h('b', {}, '0');

  function paintPresets() {
    const g = seg(PRESETS.map((m) => [m, m + ' min']), PRESETS.includes(length) ? length : '', (m) => {
      length = m;
      custom.value = String(m);
      draw();
    });
    g.setAttribute('aria-label', 'Session length');
    for (const b of g.children) b.disabled = isActive(st);
    mount(presets, g);
  }

  const apply = (next) => {
    if (next && typeof next === 'object') st = next;
    paintPresets();
    draw();
  };
  const run = async (fn) => apply(await guard(fn));

  function drawControls() {
    const btn = (text, cls, fn) => h('button', { type: 'button', class: cls, onclick: fn }, text);
    const parts = [];
    if (st.status === 'idle' || !st.status) parts.push(btn('Start focus', 'btn primary', () => run(() => call('FocusStart', length, label.value.trim()))));
    else if (st.status === 'paused') parts.push(btn('Resume', 'btn primary', () => run(() => call('FocusResume'))));
    else parts.push(btn('Pause', 'btn', () => run(() => call('FocusPause'))));
    if (isActive(st)) {
      parts.push(btn('End session', 'btn danger', async () => {
        if (!(await confirmBox('End this session?', 'The timer stops and notifications come back.', 'End session', true))) return;
        run(() => call('FocusStop'));
      }));
    }
    mount(controls, parts);
  }

  let shownControls = '';
  function draw() {
    const secs = secondsShown(st, length);
    clock.textContent = clockText(secs);
    const p = progress(st, secs);
    fill.style.width = p + '%';
    bar.setAttribute('aria-valuenow', String(p));
    tag.textContent = tagText(st);
    phase.textContent = phaseLine(st, length);
    custom.disabled = isActive(st);
    label.disabled = isActive(st);
    done.textContent = String(st.completed ?? done.textContent);
    if (shownControls !== st.status) {
      shownControls = st.status;
      drawControls();
    }
  }

  const { body } = shell(main, 'Focus', 'One task at a time. Desktop notifications wait until you are done.');
  body.className += ' stack focus-page';
  mount(body,
    h('section', { class: 'card focus-main' }, tag, clock, phase, bar, controls),
    h('section', { class: 'card' }, h('h3', {}, 'Session'), presets,
      field('Custom length (minutes)', custom), field('What are you working on?', label),
      h('p', { class: 'muted small' }, 'A 5-minute break starts automatically. Pausing brings notifications back until you resume.')),
    h('section', { class: 'card' }, h('h3', {}, 'Progress'), h('div', { class: 'stat' }, done, h('span', {}, 'Sessions completed')),
      h('p', { class: 'muted small' }, 'Sessions completed on this PC since Ardun started.')));
  apply();
  guard(() => call('FocusState')).then(apply);
  const tick = setInterval(draw, 250);
  const off = on('focus:state', (p) => {
    if (p && typeof p === 'object') apply(p);
  });
  return () => {
    clearInterval(tick);
    off();
  };
}

// The "Finger drag" tab of the Settings page: the switch of the setting fingerDrag (which also
// starts or stops tracking), a start/stop button, and how the gestures work.
// Calls: the settings patch. Events: none.

import { S, patchSettings } from '../../core/state.js';
import { h, mount, toast, switchEl } from '../../kit/dom.js';
import { row, card } from './settings_kit.js';
import * as seam from '../../core/seams.js';
import { message } from '../../kit/words.js';

const fd = () => seam.fingerDrag();
const tracking = () => seam.has('fingerdrag') && Boolean(fd().active?.());

async function start() {
  try {
    await fd().startFingerDrag();
  } catch (err) {
    toast(message(err), { title: 'Finger drag', error: true });
  }
}

const GESTURES = [
  ['Point with your index finger', 'Move the cursor. Your fingertip is the pointer; sit 50–80 cm from the webcam.'],
  ['Pinch thumb + index together', 'Press and hold: grab a window title bar and move it, select text, or drag anything.'],
  ['Release the pinch', 'Drop what you are holding. A quick pinch is a normal left click.'],
  ['Show two fingers and move your hand up or down', 'Scroll — the cursor stays where it is while you scroll.'],
  ['Open palm or fist', 'Pause: reposition your hand without moving the cursor.'],
];

export function handsTab(el, R) {
  const enabled = Boolean(S.settings?.fingerDrag);
  const on = tracking();
  const note = on ? 'tracking your hand' : enabled ? 'enabled, not running' : 'off';
  const toggle = switchEl(enabled, async (want) => {
    if (want) {
      await patchSettings({ fingerDrag: true }, false);
      await start();
    } else {
      if (seam.has('fingerdrag')) await fd().stopFingerDrag();
      await patchSettings({ fingerDrag: false });
    }
    R.redraw();
  }, 'Enable finger drag');
  const button = h('button', {
    type: 'button', class: 'btn', disabled: !enabled && !on,
    onclick: async () => {
      if (tracking()) await fd().stopFingerDrag();
      else await start();
      R.redraw();
    },
  }, on ? 'Stop tracking' : 'Start tracking');
  mount(el,
    card(['Finger drag ', h('small', { class: 'muted' }, note)],
      h('p', { class: 'muted' }, 'Control the real mouse pointer with your hand through the webcam — no mouse needed. Hand tracking runs entirely on this PC (nothing is uploaded); only move / click / scroll commands go to the Ardun core. It works everywhere on your desktop: drag windows by the title bar, click buttons, select text, scroll pages.'),
      row('Enable finger drag', 'The webcam is only open while tracking is running — the camera light shows it', toggle),
      h('div', { class: 'row' }, button),
      on ? h('p', { class: 'muted' }, 'A status pill in the corner shows the current gesture.') : null),
    card('How to use it — gestures', GESTURES.map(([t, d]) => row(t, d, null))),
    card('Tips & safety',
      h('p', { class: 'muted' }, 'Good lighting on your hand and a plain background make tracking smoothest. Ardun never moves the mouse while the app is locked, tracking stops instantly when you close it or switch finger drag off, and no camera frames ever leave this PC — the hand model is bundled with the app and runs offline.')));
}

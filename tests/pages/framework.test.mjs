import { test, before, after, mock } from 'node:test';
import assert from 'node:assert/strict';

import { installDOM, uninstallDOM, elements, FakeEvent } from './fake_dom.mjs';

let dom, kit, state, bridge, doc;
before(async () => {
  doc = installDOM();
  dom = await import('../../frontend/src/js/kit/dom.js');
  kit = await import('../../frontend/src/js/kit/pagekit.js');
  state = await import('../../frontend/src/js/core/state.js');
  bridge = await import('../../frontend/src/js/core/bridge.js');
});
after(() => {
  uninstallDOM();
  delete globalThis.API;
});

const toasts = () => doc.getElementById('toasts').children;
const layer = () => doc.getElementById('modal-layer');
const buttonNamed = (root, text) => elements(root).find((e) => e.localName === 'button' && e.textContent === text);
const settle = () => new Promise((r) => setImmediate(r));

test('h: attribute rules and children', () => {
  const clicks = [];
  const el = dom.h(
    'a',
    {
      class: 'x y', style: { color: 'red' }, dataset: { id: '7' }, onClick: () => clicks.push(1),
      onmouseover: 'alert(1)', title: 'T', hidden: false, disabled: true, 'aria-busy': true,
      skipped: null, gone: undefined, href: 'javascript:alert(1)', value: 'v',
    },
    'text <b>', ['a', [null, false, ['b', 3]]], dom.h('i'),
  );
  assert.equal(el.className, 'x y');
  assert.equal(el.style.color, 'red');
  assert.equal(el.dataset.id, '7');
  assert.equal(el.getAttribute('title'), 'T');
  assert.equal(el.getAttribute('aria-busy'), '');
  assert.equal(el.disabled, true);
  assert.equal(el.value, 'v');
  for (const k of ['hidden', 'skipped', 'gone', 'href', 'onmouseover', 'onClick']) assert.ok(!el.hasAttribute(k), k);
  el.dispatchEvent(new FakeEvent('click'));
  assert.deepEqual(clicks, [1]);
  assert.deepEqual(el.childNodes.map((n) => (n.nodeType === 3 ? n.data : n.localName)), ['text <b>', 'a', 'b', '3', 'i']);

  const links = [['https://ok.test/', 'https://ok.test/'], ['mailto:a@b.test', 'mailto:a@b.test'], ['JaVaScRiPt:x', null], ['vbscript:x', null]];
  for (const [href, want] of links) assert.equal(dom.h('a', { href }).getAttribute('href'), want, href);
  const srcs = [['img/icon.png', 'img/icon.png'], ['data:image/png;base64,AA', 'data:image/png;base64,AA'], ['../x.png', null], ['file:///x.png', null]];
  for (const [src, want] of srcs) assert.equal(dom.h('img', { src }).getAttribute('src'), want, src);

  const box = dom.h('div', {}, 'old');
  dom.mount(box, 'new', dom.h('span'));
  assert.equal(box.childNodes.length, 2);
  assert.equal(dom.clear(box).childNodes.length, 0);
});

test('icon: a named path or raw path data', () => {
  const svg = dom.icon('send', 24, { stroke: '#f00' });
  assert.equal(svg.namespaceURI, 'http://www.w3.org/2000/svg');
  assert.equal(svg.getAttribute('width'), '24');
  assert.equal(svg.getAttribute('stroke'), '#f00');
  assert.equal(svg.getAttribute('aria-hidden'), 'true');
  assert.equal(svg.firstChild.getAttribute('d'), dom.ICONS.send);
  assert.equal(dom.icon('M1 1h2').firstChild.getAttribute('d'), 'M1 1h2');
  assert.equal(dom.icon('x').getAttribute('stroke-width'), '1.8');
});

test('toasts: five at most, timed removal, actions', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    for (let i = 1; i <= 7; i++) dom.toast(`t${i}`, { error: i === 7, title: i === 7 ? 'Oops' : undefined });
    assert.deepEqual(toasts().map((t) => t.textContent.replace('Dismiss', '')), ['t3', 't4', 't5', 't6', 'Oopst7']);
    assert.equal(toasts().at(-1).className, 'toast err');
    mock.timers.tick(4000);
    assert.equal(toasts().length, 1, 'plain toasts leave after 4 s');
    mock.timers.tick(3000);
    assert.equal(toasts().length, 0, 'errors leave after 7 s');

    let ran = 0;
    const t = dom.toast('line one\nline two', { action: { label: 'Fix', run: () => ran++ }, ms: 100 });
    assert.equal(t.querySelector('.toast-msg').textContent, 'line one\nline two');
    buttonNamed(t, 'Fix').click();
    await settle();
    assert.equal(ran, 1);
    assert.equal(toasts().length, 0);
    dom.toast('bye');
    buttonNamed(toasts()[0], 'Dismiss').click();
    assert.equal(toasts().length, 0);
  } finally {
    mock.timers.reset();
  }
});

test('modal: a slow action runs once however often it is clicked', async () => {
  let runs = 0;
  let finish;
  const answer = dom.modal('Save?', dom.h('p', {}, 'body'), [
    { label: 'Cancel', value: 'no' },
    { label: 'Save', kind: 'primary', run: () => (runs++, new Promise((r) => (finish = r))) },
  ]);
  const save = buttonNamed(layer(), 'Save');
  save.click();
  save.click();
  assert.equal(runs, 1);
  finish('saved');
  assert.equal(await answer, 'saved');
  assert.equal(layer().children.length, 0);
});

test('modal: false keeps it open, a failure is toasted, Escape closes only the innermost', async () => {
  let attempt = 0;
  const answer = dom.modal('Name', dom.h('input'), [
    {
      label: 'OK',
      value: 'fallback',
      run: async () => {
        attempt++;
        if (attempt === 1) return false;
        if (attempt === 2) throw new Error('name taken');
        return undefined;
      },
    },
  ]);
  const ok = buttonNamed(layer(), 'OK');
  ok.click();
  await settle();
  assert.equal(ok.disabled, false);
  ok.click();
  await settle();
  assert.equal(ok.disabled, false);
  assert.match(toasts().at(-1).textContent, /name taken/);
  ok.click();
  assert.equal(await answer, 'fallback', 'undefined from run closes with the value');

  const outer = dom.modal('Outer', dom.h('p'), []);
  const inner = dom.modal('Inner', dom.h('p'), []);
  const esc = new FakeEvent('keydown', { key: 'Escape' });
  globalThis.window.dispatchEvent(esc);
  assert.equal(await inner, undefined);
  assert.ok(esc.defaultPrevented && esc.stopped, 'Escape goes no further');
  assert.equal(layer().children.length, 1);
  layer().firstChild.dispatchEvent(new FakeEvent('click', { target: layer().firstChild }));
  assert.equal(await outer, undefined, 'a click beside the dialog closes it');
  for (const el of doc.getElementById('toasts').children.slice()) el.remove();
});

test('confirmBox and promptBox answers', async () => {
  const cases = [
    ['confirm OK', () => dom.confirmBox('Delete?', 'Gone for good', 'Delete', true), () => buttonNamed(layer(), 'Delete').click(), true],
    ['confirm Cancel', () => dom.confirmBox('Delete?', 'x'), () => buttonNamed(layer(), 'Cancel').click(), false],
    ['prompt OK', () => dom.promptBox('Rename', 'Name', 'old'), () => buttonNamed(layer(), 'OK').click(), 'old'],
    ['prompt Cancel', () => dom.promptBox('Rename', 'Name', 'old'), () => buttonNamed(layer(), 'Cancel').click(), null],
    ['prompt Escape', () => dom.promptBox('Rename', 'Name'), () => globalThis.window.dispatchEvent(new FakeEvent('keydown', { key: 'Escape' })), undefined],
    ['prompt Enter', () => dom.promptBox('Key', 'API key', '', { password: true, ok: 'Save' }), () => {
      const input = layer().querySelector('input');
      assert.equal(input.getAttribute('type'), 'password');
      input.value = 'sk-typed';
      input.dispatchEvent(new FakeEvent('keydown', { key: 'Enter' }));
    }, 'sk-typed'],
  ];
  for (const [name, open, act, want] of cases) {
    const answer = open();
    act();
    assert.equal(await answer, want, name);
    assert.equal(layer().children.length, 0, name);
  }
  const multi = dom.promptBox('Note', 'Text', 'abc', { multiline: true });
  assert.equal(layer().querySelector('textarea').getAttribute('rows'), '5');
  buttonNamed(layer(), 'Cancel').click();
  await multi;
});

test('controls: switch flips back on failure, seg and select report picks', async () => {
  const seen = [];
  const sw = dom.switchEl(false, async (on) => {
    seen.push(on);
    if (seen.length === 2) throw new Error('cannot change');
  }, 'Sounds');
  assert.equal(sw.getAttribute('role'), 'switch');
  assert.equal(sw.getAttribute('aria-label'), 'Sounds');
  sw.click();
  await settle();
  assert.equal(sw.getAttribute('aria-checked'), 'true');
  sw.click();
  await settle();
  assert.deepEqual(seen, [true, false]);
  assert.equal(sw.getAttribute('aria-checked'), 'true', 'a failed change flips back');
  assert.match(toasts().at(-1).textContent, /cannot change/);
  assert.equal(dom.switchEl(true).getAttribute('aria-label'), 'Toggle');

  const picks = [];
  const group = dom.seg([['a', 'A'], 'b'], 'b', (id) => picks.push(id));
  const [a, b] = group.children;
  assert.deepEqual([a.getAttribute('aria-checked'), b.getAttribute('aria-checked'), b.textContent], ['false', 'true', 'b']);
  a.click();
  assert.deepEqual(picks, ['a']);
  assert.equal(a.getAttribute('aria-checked'), 'true');
  assert.equal(b.getAttribute('aria-checked'), 'false');

  const changes = [];
  const sel = dom.select([['x', 'Ex'], 'y'], 'y', (v) => changes.push(v), { id: 'pick' });
  assert.deepEqual(sel.children.map((o) => [o.value, Boolean(o.selected), o.textContent]), [['x', false, 'Ex'], ['y', true, 'y']]);
  assert.equal(sel.getAttribute('id'), 'pick');
  sel.dispatchEvent(new FakeEvent('change', { target: { value: 'x' } }));
  assert.deepEqual(changes, ['x']);

  const f = dom.field('Volume', sel, 'How loud');
  assert.equal(f.localName, 'label');
  assert.equal(f.textContent, 'VolumeExyHow loud');
});

test('page kit: shell, tabs that never draw into a replaced view, stat, listen', async () => {
  const main = dom.h('main');
  doc.body.appendChild(main);
  const { page, body } = kit.shell(main, 'Memory', 'What Ardun remembers', [dom.h('button', {}, 'Add')]);
  assert.equal(page.querySelector('h2').textContent, 'Memory');
  assert.equal(page.querySelector('.muted').textContent, 'What Ardun remembers');

  const pending = [];
  const t = kit.tabs(page, body, [['facts', 'Facts'], ['notes', 'Notes']], 'facts', (id, view) => {
    view.appendChild(dom.h('p', {}, id));
    return new Promise((_, reject) => pending.push(reject));
  });
  assert.equal(page.childNodes[1].getAttribute('role'), 'tablist', 'the tab bar sits before the body');
  assert.equal(t.current, 'facts');
  buttonNamed(page, 'Notes').click();
  assert.equal(t.current, 'notes');
  assert.equal(buttonNamed(page, 'Notes').getAttribute('aria-selected'), 'true');
  const origError = console.error;
  console.error = () => {};
  try {
    pending[0](new Error('late failure'));
    pending[1](new Error('live failure'));
    await settle();
  } finally {
    console.error = origError;
  }
  assert.equal(body.childNodes.length, 1);
  assert.equal(body.textContent, 'noteslive failure');

  assert.equal(kit.stat(42, 'facts').textContent, '42facts');
  const got = [];
  const off = kit.listen('ardun:go', (e) => got.push(e.detail));
  doc.dispatchEvent(new FakeEvent('ardun:go', { detail: 'memory' }));
  off();
  doc.dispatchEvent(new FakeEvent('ardun:go', { detail: 'chat' }));
  assert.deepEqual(got, ['memory']);
  main.remove();
});

test('applySettings styles the page and configures the attached modules', () => {
  const html = doc.documentElement;
  const configured = [];
  state.attachModules({
    sound: { configure: (c) => configured.push(['sound', c]) },
    voice: {
      configureVoice: (c) => configured.push(['voice', c]),
      STUDIO_PRESETS: [{ id: 'preset-a' }, { id: 'preset-b' }],
    },
  });
  const heard = [];
  const off = state.onSettings((s) => heard.push(s.theme));
  state.onSettings(() => {
    throw new Error('a broken listener');
  });
  const emotion = [];
  state.S.emotion = { configure: (s) => emotion.push(s.mode) };
  const origError = console.error;
  console.error = () => {};
  try {
    state.applySettings({
      theme: 'neon', themeAccent: '#7C6CF0', themeBg: '#000000', cursor: 'retro', mode: 'plan',
      language: 'de-AT', sounds: false, volume: 0.1, bgm: true, ttsEngine: 'openai', studioVoice: 'preset-b',
      interruptAck: false, assistantName: 'Pip',
    });
  } finally {
    console.error = origError;
  }
  assert.equal(html.dataset.theme, 'neon');
  assert.equal(html.dataset.mode, 'plan');
  assert.equal(html.dataset.surface, 'dark');
  assert.equal(html.dataset.cursor, 'retro');
  assert.equal(html.lang, 'de');
  assert.equal(html.style.getPropertyValue('--primary'), '#7C6CF0');
  assert.deepEqual(configured[configured.length - 2], ['sound', { sounds: false, volume: 0.1, bgm: true }]);
  const [, voice] = configured.at(-1);
  assert.deepEqual(voice, {
    engine: 'openai', pitch: 1.35, rate: 1.05, voice: '', volume: 0.2, elevenVoice: '', studio: { id: 'preset-b' },
    openaiVoice: 'nova', openaiStyle: '', toneMode: 'auto', interruptAck: false, name: 'Pip',
  });
  assert.deepEqual(heard, ['neon'], 'a throwing listener does not stop the others');
  assert.deepEqual(emotion, ['plan']);
  assert.equal(state.assistantName(), 'Pip');
  assert.equal(state.modeUI().tag, 'Plans only');

  // Unknown theme and mode, a three-digit accent and the system cursor clear what was set.
  state.applySettings({ theme: 'sepia', themeAccent: '#abc', mode: 'yolo', cursor: 'default' });
  assert.equal(html.dataset.theme, 'light');
  assert.equal(html.dataset.mode, 'act');
  assert.equal(html.dataset.surface, undefined);
  assert.equal(html.dataset.cursor, undefined);
  assert.deepEqual(html.style.customProps, {});
  assert.equal(html.lang, 'en');
  assert.equal(state.studioProfile().id, 'preset-a', 'no chosen studio voice: the first preset');
  off();
  state.S.listeners.clear();
  state.S.emotion = null;
  state.attachModules({ sound: null, voice: null });
});

test('patchSettings and guard show failures as error toasts', async () => {
  const sent = [];
  globalThis.API = {
    UpdateSettings: async (patch) => {
      sent.push(patch);
      if (patch.theme === 'bad') throw 'unknown theme';
      return { theme: patch.theme, mode: 'ask' }; // as the shell's runtime hands it over: decoded
    },
  };
  assert.equal(await bridge.connect(), 'bound');
  const rec = await state.patchSettings({ theme: 'ocean' }, false);
  assert.deepEqual(rec, { theme: 'ocean', mode: 'ask' });
  assert.equal(state.S.settings, rec);
  assert.equal(doc.documentElement.dataset.theme, 'ocean');
  assert.equal(toasts().at(-1).textContent.replace('Dismiss', ''), 'Saved');
  await assert.rejects(state.patchSettings({ theme: 'bad' }), { message: 'unknown theme' });
  assert.match(toasts().at(-1).className, /err/);
  assert.deepEqual(sent, [{ theme: 'ocean' }, { theme: 'bad' }]);

  assert.equal(await state.guard(async () => 5, 'Done'), 5);
  assert.equal(toasts().at(-1).textContent.replace('Dismiss', ''), 'Done');
  assert.equal(await state.guard(async () => Promise.reject(new Error('nope'))), undefined);
  assert.equal(toasts().at(-1).textContent.replace('Dismiss', ''), 'nope');
});

test('character options and the mode table', () => {
  assert.deepEqual(state.ardunOpts(undefined), { color: '#FFB5D3', shape: 'squircle', outfit: 'none', energy: 0.7 });
  assert.deepEqual(state.ardunOpts({ characterColor: '#000000', characterEnergy: 0, characterShape: 'star' }, 110),
    { color: '#000000', shape: 'star', outfit: 'none', energy: 0, size: 110 });
  assert.deepEqual(Object.keys(state.MODE_UI), ['ask', 'plan', 'act', 'auto', 'safe']);
  assert.deepEqual(Object.values(state.MODE_UI).filter((m) => m.canMutate).map((m) => m.id), ['act', 'auto']);
  assert.equal(state.modeUI({ mode: '' }).id, 'act');
  assert.equal(state.modeUI({ mode: 'safe' }).color, '#EF4444');
});

test('a late focus never moves typing out of another field', async () => {
  const { focusSoon } = await import('../../frontend/src/js/kit/element.js');
  const field = (tag) => ({ tagName: tag, focused: 0, focus() { this.focused++; } });
  const cases = [
    // [what has focus when the timer fires, focused?]
    [null, true],
    [field('BUTTON'), true],
    [field('INPUT'), false],
    [field('TEXTAREA'), false],
    [{ tagName: 'DIV', isContentEditable: true }, false],
  ];
  for (const [active, want] of cases) {
    const el = field('INPUT');
    el.ownerDocument = { activeElement: active };
    focusSoon(() => el, 0);
    await new Promise((r) => setTimeout(r, 5));
    assert.equal(el.focused, want ? 1 : 0, `active ${active?.tagName}`);
  }
  const el = field('INPUT');
  el.ownerDocument = { activeElement: el };
  focusSoon(() => el, 0, () => false);
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(el.focused, 0, 'a dialog answered first is not focused');
});

// The shared webcam and finger drag in Chromium with its fake camera. The camera module is
// exercised directly (reference counting, one opening for several users, translated failures);
// finger drag runs on the real camera stream with a stub landmarker that replays landmark
// tables, and the pointer commands it sends are answered in the page's network layer (so the
// test never moves this machine's pointer) and checked. One test starts the bundled MediaPipe
// hand landmarker itself, offline.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SKIP, launch, openMain } from './helper.mjs';
import { fakeHand } from '../pages/hand_fixture.mjs';

const SHOTS = process.env.ARDUN_E2E_SHOTS;
const opts = { skip: SKIP, timeout: 120000 };
let b;

before(async () => {
  if (SKIP) return;
  b = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
  await openMain(b.page);
  // Count the camera openings.
  await b.page.evaluate(() => {
    const md = navigator.mediaDevices;
    const real = md.getUserMedia.bind(md);
    window.__opens = 0;
    md.getUserMedia = (c) => {
      window.__opens++;
      return window.__failWith ? Promise.reject(window.__failWith()) : real(c);
    };
  });
  await b.page.evaluate(async () => {
    window.__cam = await import('/js/core/camera.js');
    window.__fd = await import('/js/core/fingerdrag.js');
  });
});

after(async () => {
  await b?.close();
});

async function shot(name) {
  if (SHOTS) await b.page.screenshot({ path: path.join(SHOTS, `camera-${name}.png`) });
}

// Evaluates `fn` in the page; it finds the camera and finger-drag modules the main page uses
// as window.__cam and window.__fd.
const inPage = (fn, arg) => b.page.evaluate(fn, arg);

test('the camera opens once for several users and closes with the last reference', opts, async () => {
  const r = await inPage(async () => {
    const cam = window.__cam;
    const out = {};
    const opens = window.__opens;
    const [v1, v2] = await Promise.all([cam.acquireCamera(), cam.acquireCamera()]);
    out.same = v1 === v2;
    out.opened = window.__opens - opens;
    out.refs = cam.cameraRefs();
    const frame = await cam.captureFrame(); // someone else holds it: stays open
    out.frame = frame.slice(0, 23);
    out.afterLook = cam.cameraOn();
    const track = v1.srcObject.getVideoTracks()[0];
    cam.releaseCamera();
    out.afterOne = cam.cameraOn() && track.readyState;
    cam.releaseCamera();
    out.afterBoth = cam.cameraOn();
    out.trackEnded = track.readyState;
    cam.releaseCamera(); // never below zero
    out.refsEnd = cam.cameraRefs();
    const alone = await cam.captureFrame(); // a one-shot look closes the camera at once
    out.alone = alone.startsWith('data:image/jpeg;base64,') && !cam.cameraOn();
    out.size = await new Promise((res) => {
      const img = new Image();
      img.onload = () => res([img.width, img.height]);
      img.src = alone;
    });
    return out;
  });
  assert.equal(r.same, true);
  assert.equal(r.opened, 1);
  assert.equal(r.refs, 2);
  assert.equal(r.frame, 'data:image/jpeg;base64,');
  assert.equal(r.afterLook, true);
  assert.equal(r.afterOne, 'live');
  assert.equal(r.afterBoth, false);
  assert.equal(r.trackEnded, 'ended');
  assert.equal(r.refsEnd, 0);
  assert.equal(r.alone, true);
  assert.ok(r.size[0] >= 2 && r.size[0] <= 1280 && r.size[1] >= 2, JSON.stringify(r.size));
});

test('camera failures become sentences and leave the camera closed', opts, async () => {
  const got = await inPage(async () => {
    const cam = window.__cam;
    const out = [];
    for (const [name, message] of [['NotAllowedError', 'x'], ['NotFoundError', 'x'], ['NotReadableError', 'x'],
      ['AbortError', 'Permission dismissed'], ['AbortError', 'something else']]) {
      window.__failWith = () => new DOMException(message, name);
      try {
        await cam.acquireCamera();
        out.push('opened');
      } catch (err) {
        out.push([err.message, cam.cameraOn(), cam.cameraRefs()]);
      }
    }
    window.__failWith = null;
    return out;
  });
  assert.match(got[0][0], /^Camera access is blocked\./);
  assert.equal(got[1][0], 'No camera found. Plug in a webcam and try again.');
  assert.equal(got[2][0], 'The camera is busy in another app. Close it and try again.');
  assert.match(got[3][0], /^Camera access is blocked\./);
  assert.equal(got[4][0], 'something else');
  for (const g of got) assert.deepEqual(g.slice(1), [false, 0]);
});

// The commands the page sends to HandControl, answered here: `refuse` (when set) is the error text.
function handControl() {
  const calls = [];
  const state = { refuse: '' };
  b.page.route('**/api/HandControl', async (route) => {
    calls.push(JSON.parse(route.request().postData() || '[]'));
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify(state.refuse ? { error: state.refuse } : { result: null }) });
  });
  b.page.route('**/api/HandRelease', async (route) => {
    calls.push(['release']);
    await route.fulfill({ contentType: 'application/json', body: '{"result":null}' });
  });
  return { calls, state };
}

// Installs a stub landmarker that hands out the queued frames one detection at a time (an empty
// queue is a failed detection, which drops the frame), and queues `frames`.
async function stub(frames, delayMs = 0) {
  await inPage(async ([list, delay]) => {
    const fd = window.__fd;
    window.__frames = list;
    window.__closed = 0;
    fd.useLandmarker(async () => {
      await new Promise((r) => setTimeout(r, delay));
      return {
        detect() {
          if (!window.__frames.length) throw new Error('no frame queued');
          return window.__frames.shift();
        },
        close() { window.__closed++; },
      };
    });
  }, [frames, delayMs]);
}

// Waits until `fn()` holds (checked here, not in the page).
async function until(fn, what, ms = 10000) {
  for (const end = Date.now() + ms; !fn();) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((res) => setTimeout(res, 50));
  }
}

const drained = () => b.page.waitForFunction(() => window.__frames.length === 0, null, { timeout: 20000 });
const pill = () => b.page.evaluate(() => document.querySelector('#hand-hud .hud-label')?.textContent ?? null);
const point = (o) => fakeHand({ fingers: ['index'], ...o });
const two = (y) => fakeHand({ fingers: ['index', 'middle'], y });

test('finger drag replays gestures into pointer commands', opts, async () => {
  const hc = handControl();
  const frames = [
    point({ x: 0.4, y: 0.5 }),
    point({ pinch: 0.2 }), point({ pinch: 0.2 }), // two frames below 0.45: press
    point({ pinch: 0.5 }), point({ pinch: 0.55 }), // between the thresholds: held
    point({ pinch: 0.9 }), point({ pinch: 0.9 }), // two frames above 0.62: release
    point({ pinch: 0.2 }), point({ pinch: 0.2 }), // press again
    ...Array(12).fill(null), // the hand is lost: released at the twelfth frame
    two(0.5), two(0.45), // two fingers up: scroll 2.75 → 2 notches up
  ];
  await stub(frames);
  const opens = await b.page.evaluate(() => window.__opens);
  await inPage(() => window.__fd.startFingerDrag());
  assert.equal(await inPage(() => window.__fd.fingerActive()), true);
  await drained();
  await b.page.waitForTimeout(300);
  await shot('finger-drag-pill');
  assert.equal(await pill(), 'Scroll mode');
  const actions = hc.calls.map((c) => c[0]).filter((a) => a !== 'move');
  assert.deepEqual(actions, ['down', 'up', 'down', 'up', 'scroll']);
  assert.deepEqual(hc.calls.find((c) => c[0] === 'scroll'), ['scroll', 2, 0]);
  assert.deepEqual(hc.calls[0], ['move', 0.5, 0.5]);
  for (const c of hc.calls) {
    assert.equal(c.length, 3);
    if (c[0] === 'move') assert.ok(c[1] >= 0 && c[1] <= 1 && c[2] >= 0 && c[2] <= 1, JSON.stringify(c));
  }

  // The live camera joins the open stream; a refusal mentioning the lock while a pinch holds the
  // button stops tracking, lets go of the button and releases exactly finger drag's own camera
  // reference.
  const joined = await inPage(async () => {
    const cam = window.__cam;
    await cam.acquireCamera();
    return cam.cameraRefs();
  });
  assert.equal(joined, 2);
  assert.equal(await b.page.evaluate(() => window.__opens), opens + 1);
  const held = hc.calls.length;
  await b.page.evaluate((f) => window.__frames.push(...f), [point({ x: 0.1, y: 0.2 }), point({ pinch: 0.2 }), point({ pinch: 0.2 })]);
  await until(() => hc.calls.slice(held).some((c) => c[0] === 'down'), 'the pinch to press');
  hc.state.refuse = 'Ardun is locked: enter your PIN';
  await b.page.evaluate((f) => window.__frames.push(f), point({ x: 0.3, pinch: 0.2 }));
  await b.page.waitForSelector('#hand-hud', { state: 'detached', timeout: 10000 });
  await b.page.waitForSelector('.toast:has-text("Finger drag stopped — Ardun is locked")', { timeout: 5000 });
  await until(() => hc.calls.slice(held).some((c) => c[0] === 'release'), 'the held button to be released');
  const afterDown = hc.calls.slice(held).map((c) => c[0]).filter((a) => a !== 'move');
  assert.deepEqual(afterDown, ['down', 'release']);
  const after = await inPage(() => [window.__fd.fingerActive(), window.__cam.cameraOn(), window.__cam.cameraRefs(), window.__closed]);
  assert.deepEqual(after, [false, true, 1, 1]);
  await inPage(() => window.__cam.releaseCamera());
  assert.equal(await inPage(() => window.__cam.cameraOn()), false);
  hc.state.refuse = '';
  await b.page.unroute('**/api/HandControl');
  await b.page.unroute('**/api/HandRelease');
});

test('stopping while the model still loads leaves no camera open and no tracking', opts, async () => {
  const hc = handControl();
  await stub([point({})], 1500);
  const r = await inPage(async () => {
    const cam = window.__cam, fd = window.__fd;
    const start = fd.startFingerDrag();
    await new Promise((res) => setTimeout(res, 200));
    const pillWhileStarting = document.querySelector('#hand-hud .hud-label')?.textContent;
    fd.stopFingerDrag();
    await start;
    await new Promise((res) => setTimeout(res, 300));
    return { pillWhileStarting, active: fd.fingerActive(), on: cam.cameraOn(), refs: cam.cameraRefs(), hud: Boolean(document.getElementById('hand-hud')), closed: window.__closed };
  });
  assert.deepEqual(r, { pillWhileStarting: 'Starting camera…', active: false, on: false, refs: 0, hud: false, closed: 1 });
  assert.deepEqual(hc.calls, []);
  await b.page.unroute('**/api/HandControl');
  await b.page.unroute('**/api/HandRelease');
});

test('switching off and on again while the model loads ends with tracking on', opts, async () => {
  const hc = handControl();
  await stub([], 1000); // no frames: every detection is dropped, so no command is sent
  const r = await inPage(async () => {
    const cam = window.__cam, fd = window.__fd;
    const first = fd.startFingerDrag();
    await new Promise((res) => setTimeout(res, 200));
    fd.stopFingerDrag();
    const second = fd.startFingerDrag();
    await Promise.all([first, second]);
    const out = {
      active: fd.fingerActive(), refs: cam.cameraRefs(), closed: window.__closed,
      pill: document.querySelector('#hand-hud .hud-label')?.textContent ?? null,
    };
    fd.stopFingerDrag();
    out.after = [fd.fingerActive(), cam.cameraOn(), window.__closed];
    return out;
  });
  // The cancelled start's landmarker was closed; the second start's one runs until the stop.
  assert.deepEqual(r, { active: true, refs: 1, closed: 1, pill: 'Show your hand ☝', after: [false, false, 2] });
  assert.deepEqual(hc.calls, []);
  await b.page.unroute('**/api/HandControl');
  await b.page.unroute('**/api/HandRelease');
});

test('the bundled MediaPipe hand landmarker starts offline on the camera stream', opts, async () => {
  const outside = [];
  b.page.on('request', (r) => {
    if (!/^https?:\/\/127\.0\.0\.1[:/]/.test(r.url()) && !r.url().startsWith('data:') && !r.url().startsWith('blob:')) outside.push(r.url());
  });
  const hc = handControl();
  await inPage(() => window.__fd.useLandmarker(null));
  const finished = await inPage(() => window.__fd.handResults());
  const started = await inPage(async () => {
    const cam = window.__cam, fd = window.__fd;
    try {
      await fd.startFingerDrag();
      return 'ok';
    } catch (err) {
      return err.message;
    }
  });
  assert.equal(started, 'ok');
  // The fake camera shows no hand: the pill asks for one and no command is sent. The first
  // detection builds the model's GPU programs, which holds the page up for a while on a busy machine.
  await b.page.waitForFunction(() => document.querySelector('#hand-hud')?.dataset.gesture === 'none', null, { timeout: 60000 });
  await b.page.waitForTimeout(1500);
  await shot('finger-drag-real-model');
  assert.equal(await pill(), 'Show your hand ☝');
  // The model really ran: a failed detection would only drop its frame and keep that pill.
  assert.ok(await inPage((n) => window.__fd.handResults() > n, finished), 'no detection finished');
  assert.deepEqual(hc.calls.filter((c) => c[0] !== 'release'), []);
  await inPage(() => window.__fd.stopFingerDrag());
  assert.equal(await inPage(() => window.__fd.fingerActive() || window.__cam.cameraOn()), false);
  assert.deepEqual(outside, []);
  await b.page.unroute('**/api/HandControl');
  await b.page.unroute('**/api/HandRelease');
});

test('without WebAssembly SIMD the bundled hand landmarker runs its plain build', opts, async () => {
  const page = await b.context.newPage();
  try {
    // An engine without WebAssembly SIMD: the small probe module MediaPipe compiles to find out
    // (it holds the SIMD opcode prefix 0xfd) fails, as it does there.
    await page.addInitScript(() => {
      const real = WebAssembly.instantiate;
      WebAssembly.instantiate = function (src, ...rest) {
        const bytes = ArrayBuffer.isView(src) ? new Uint8Array(src.buffer, src.byteOffset, src.byteLength)
          : src instanceof ArrayBuffer ? new Uint8Array(src) : null;
        if (bytes && bytes.length < 64 && bytes.includes(0xfd)) return Promise.reject(new WebAssembly.CompileError('no SIMD'));
        return real.call(this, src, ...rest);
      };
    });
    const wasm = new Set();
    page.on('request', (r) => {
      const name = new URL(r.url()).pathname.split('/').pop();
      if (/wasm_bin\.(js|wasm)$/.test(name)) wasm.add(name);
    });
    for (const m of ['HandControl', 'HandRelease']) {
      await page.route('**/api/' + m, (route) => route.fulfill({ contentType: 'application/json', body: '{"result":null}' }));
    }
    await openMain(page);
    const r = await page.evaluate(async () => {
      const fd = await import('/js/core/fingerdrag.js');
      const cam = await import('/js/core/camera.js');
      fd.useLandmarker(null);
      try {
        await fd.startFingerDrag();
      } catch (err) {
        return { error: err.message };
      }
      for (let i = 0; i < 600 && fd.handResults() === 0; i++) await new Promise((res) => setTimeout(res, 100));
      const out = { finished: fd.handResults() > 0, active: fd.fingerActive() };
      fd.stopFingerDrag();
      out.cameraOn = cam.cameraOn();
      return out;
    });
    assert.deepEqual(r, { finished: true, active: true, cameraOn: false });
    assert.deepEqual([...wasm].sort(), ['hands_solution_wasm_bin.js', 'hands_solution_wasm_bin.wasm']);
  } finally {
    await page.close();
  }
});

// The tab is drawn on its own over the page: these tests run on a fresh data folder whose setup
// the main page tests go through later.
test('the Finger drag settings tab explains the gestures', opts, async () => {
  const { page } = b;
  await page.evaluate(async () => {
    const { handsTab } = await import('/js/pages/settings/settings_hands.js');
    const el = document.createElement('div');
    el.id = 'hands-tab-test';
    el.style.cssText = 'position:fixed;inset:0;z-index:8000;overflow:auto;padding:24px;background:var(--card-solid,#fff)';
    document.body.append(el);
    handsTab(el, { redraw: () => {} });
  });
  const tab = '#hands-tab-test';
  assert.match(await page.textContent(`${tab} .set-title`), /^Finger drag off$/);
  assert.equal(await page.isDisabled(`${tab} button >> text=Start tracking`), true);
  for (const t of ['Enable finger drag', 'Point with your index finger', 'Pinch thumb + index together', 'Release the pinch',
    'Show two fingers and move your hand up or down', 'Open palm or fist']) {
    await page.waitForSelector(`${tab} .set-row b >> text="${t}"`);
  }
  await shot('settings-tab');
  await page.evaluate(() => document.getElementById('hands-tab-test').remove());
});

// The real program's main window for the window tests: a fresh home and data folder, the
// program started by WebKitWebDriver in its automation mode, the X window found by its title
// for what only the desktop can do (pointer drags, the file dialogs, screenshots).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDriver, newSession } from './webdriver.mjs';

export const PROGRAM = process.env.ARDUN_WINDOW_PROGRAM ?? '';
export const SKIP = PROGRAM ? false : 'ARDUN_WINDOW_PROGRAM is not set: run these through tests/window/run.sh';
const SHOTS = process.env.ARDUN_WINDOW_SHOTS ?? '';

export const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' }).trim();
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The top-level X window whose title is `title` exactly, once it is mapped.
export async function xWindow(title, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    let ids = [];
    try {
      ids = xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n').filter(Boolean);
    } catch {
      // none yet (xdotool exits 1)
    }
    if (ids.length) return ids.at(-1);
    if (Date.now() > end) throw new Error(`no window "${title}"`);
    await pause(100);
  }
}

// Position and size of an X window on the screen.
export function geometry(id) {
  const out = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')));
  return { x: +out.X, y: +out.Y, w: +out.WIDTH, h: +out.HEIGHT };
}

// Saves a picture of the whole screen as <name>.png when ARDUN_WINDOW_SHOTS names a folder.
export function shot(name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  execFileSync('import', ['-window', 'root', path.join(SHOTS, `${name}.png`)]);
}

// Starts the program; `close()` ends it and removes its folders.
export async function openWindow() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ardun-window-'));
  for (const sub of ['home', 'data', 'run', 'config']) fs.mkdirSync(path.join(dir, sub), { mode: 0o700 });
  const env = {
    ...process.env,
    HOME: path.join(dir, 'home'),
    ARDUN_DATA_DIR: path.join(dir, 'data'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    ARDUN_NO_DIALOG: '1',
    GTK_USE_PORTAL: '0',
    NO_AT_BRIDGE: '1',
    // The desktop settings the cursor buttons change stay in this process.
    GSETTINGS_BACKEND: 'memory',
    // GTK, fontconfig and WebKit keep allocations for the life of the process.
    ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? 'detect_leaks=0',
  };
  const driver = await startDriver(env);
  let s;
  try {
    s = await newSession(driver, PROGRAM, ['--automation']);
    await s.waitFor("return typeof API === 'object' && document.readyState === 'complete';", 'the page', 60000);
  } catch (err) {
    driver.stop();
    throw new Error(`${err.message}\n${driver.stderr()}`);
  }
  const win = await xWindow('Ardun AI');
  return {
    s,
    win,
    dir,
    async close() {
      await s.close();
      driver.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Ends the first-run setup and points the chat at `fakeURL` (the "lmstudio" entry, no key),
// lets the file tools use `folder`, then loads the main frame again.
export async function setUp(s, fakeURL, folder) {
  await s.api('CompleteSetup', 'Mira', 'Ardun', 'light', '', false);
  await useModel(s, fakeURL);
  await s.api('UpdateSettings', { allowedRoots: [folder] });
  await s.execute('location.reload();');
  await s.waitFor("return typeof API === 'object' && !!document.querySelector('#tb');", 'the main frame', 30000);
}

export async function useModel(s, fakeURL) {
  await s.api('ConfigureProvider', 'lmstudio', { enabled: true, baseUrl: fakeURL, defaultModel: 'fake-model' });
  await s.api('UpdateSettings', { router: { strategy: 'fixed', provider: 'lmstudio', model: 'fake-model', allowCloud: false } });
}

// Opens a page of the main frame and waits for its heading.
export async function goTo(s, id, heading) {
  await s.execute("document.dispatchEvent(new CustomEvent('ardun:go', { detail: arguments[0] }));", id);
  await s.waitText('.page-head h2', heading);
}

// The screen position of a point inside the first element matching `css` whose own mark is
// `mark` ("drag" or "no-drag": the computed `--ardun-drag` the shell's runtime reads).
export async function markedPoint(s, win, css, mark) {
  const p = await s.execute(`
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    for (let fy = 0.1; fy < 1; fy += 0.2) {
      for (let fx = 0.02; fx < 1; fx += 0.04) {
        const x = r.left + r.width * fx, y = r.top + r.height * fy;
        const el = document.elementFromPoint(x, y);
        if (el && getComputedStyle(el).getPropertyValue('--ardun-drag').trim() === arguments[1]) return { x, y };
      }
    }
    return null;`, css, mark);
  if (!p) throw new Error(`no point marked "${mark}" in ${css}`);
  const g = geometry(win);
  return { x: Math.round(g.x + p.x), y: Math.round(g.y + p.y) };
}

// A real pointer drag with the primary button, in small steps as a hand moves.
export async function drag(from, dx, dy) {
  xdotool('mousemove', from.x, from.y);
  await pause(100);
  xdotool('mousedown', 1);
  await pause(150);
  for (let i = 1; i <= 5; i++) {
    xdotool('mousemove', from.x + Math.round((dx * i) / 5), from.y + Math.round((dy * i) / 5));
    await pause(60);
  }
  xdotool('mouseup', 1);
  await pause(200);
}

// Answers the GTK file dialog titled `title` with `target` typed into its location field.
export async function answerFileDialog(title, target, { folder = false } = {}) {
  const id = await xWindow(title);
  // No window manager runs: focus goes to the dialog directly.
  xdotool('windowraise', id);
  xdotool('windowfocus', '--sync', id);
  await pause(300);
  // The location field first: typed into the file list, the first letters only open it.
  xdotool('key', 'ctrl+l');
  await pause(400);
  // A folder chooser may take the typed folder as a place to go into first; once inside,
  // Return picks the folder shown.
  xdotool('type', '--delay', '20', target);
  await pause(300);
  xdotool('key', 'Return');
  if (folder) {
    await pause(700);
    if (visible(id)) xdotool('key', 'Return');
  }
  return id;
}

function visible(id) {
  try {
    return xdotool('search', '--onlyvisible', '--name', '.').split('\n').includes(String(id));
  } catch {
    return false;
  }
}

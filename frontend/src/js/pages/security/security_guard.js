// The PC-care tabs of the Security page. "Ardun Guard": antivirus status (ClamAV on this
// system), quick and custom scans, and the quarantine, refreshed every 5 seconds while shown; one
// refresh runs at a time and the next is planned only after it ends, so refreshes never overlap.
// "Ardun Tune": cleanable folders, the duplicate-files card (drawn by the backup pages' module),
// memory and the device report. Both load before they draw and resolve with their cleanup.
// Calls: AVStatus, AVQuarantineList, AVScan, AVStop, AVQuarantine, AVRestore,
// AVDeleteQuarantined, ChooseFolder, ChooseFile, CleanScan, CleanApply, RAMStatus, RAMClean,
// DriversReport (the `avRealTime` setting through patchSettings). Events: none.

import { S, call, guard, patchSettings } from '../../core/state.js';
import { h, icon, mount, toast, confirmBox, bytes, when, showDirectionControls } from '../../kit/dom.js';
import {
  guardHead, timeOf, itemLine, cleanConfirmText, cleanedText, usedPercent, releaseLine,
} from './security_logic.js';
import { backupViews } from '../backup/backup.js';
import { message } from '../../kit/words.js';

export const GUARD_PERIOD_MS = 5000;

const card = (cls, title, head, ...body) =>
  h('section', { class: 'card care-card ' + cls },
    h('div', { class: 'card-head' }, h('div', { class: 'row' }, title), h('div', { class: 'row' }, head)), body);

// ---- Ardun Guard.

export async function guardTab(view) {
  let status;
  try {
    status = await call('AVStatus');
  } catch (err) {
    status = { supported: false, defender: {}, names: [], error: message(err) };
  }
  let quarantine = await call('AVQuarantineList').then((l) => (Array.isArray(l) ? l : []), () => []);
  let stopped = false;
  let timer = null;
  let inFlight = null;
  let again = false;

  const draw = () => {
    if (stopped || !view.isConnected) return;
    const head = guardHead(status);
    const scanning = Boolean(status.scanning);
    const supported = Boolean(status.supported);
    const disabled = !supported || scanning;
    const scanBtn = (label, run) => h('button', { type: 'button', class: 'btn', disabled, onclick: run }, label);
    mount(view,
      card('guard-head', [h('span', { class: 'care-orb ' + head.tone }, icon('shield', 24)), h('b', {}, 'Ardun Guard — by TEAM ZOMRITH')], [],
        h('div', { class: 'chips' },
          h('span', { class: 'tag' + (head.realTime ? ' on' : ' warn') }, 'Real-time protection ' + (head.realTime ? 'on' : 'off')),
          h('span', { class: 'chip' }, head.signatures),
          h('span', { class: 'chip' }, head.quickScan),
          head.running ? h('span', { class: 'tag warn' }, head.running) : null),
        head.others ? h('p', { class: 'small' }, head.others) : null,
        status.error ? h('p', { class: 'bad' }, status.error) : null,
        h('p', { class: 'muted small' }, head.note)),
      card('guard-scan', h('b', {}, 'Scan'), h('span', { class: 'tag' + (scanning ? ' warn' : '') }, scanning ? 'running' : 'idle'),
        h('p', { class: 'muted small' }, 'Quick scan checks the places malware usually hides. Custom scan checks one folder you pick, and it must sit inside your allowed folders.'),
        h('div', { class: 'row' },
          scanBtn('Quick scan', () => act(() => call('AVScan', 'quick', ''), 'Quick scan started')),
          scanBtn('Custom scan…', async () => {
            let folder;
            try {
              folder = await call('ChooseFolder', 'Folder to scan');
            } catch (err) {
              return toast(message(err), { error: true });
            }
            if (folder) await act(() => call('AVScan', 'custom', folder), 'Custom scan started');
          }),
          scanning ? h('button', { type: 'button', class: 'btn danger', onclick: () => act(() => call('AVStop'), 'Scan stopped') }, icon('stop', 14), 'Stop') : null),
        scanning && status.scanPath ? h('p', { class: 'mono small muted' }, status.scanPath) : null,
        supported ? null : h('p', { class: 'muted small' }, 'Scans are unavailable here, so these buttons stay disabled.')),
      card('guard-quarantine', h('b', {}, 'Isolated files'), h('span', { class: 'chip' }, String(quarantine.length)),
        h('p', { class: 'muted small' }, 'Isolating moves the file into Ardun’s own quarantine folder (inside its data folder) and keeps a record of where it came from. Nothing is deleted until you say so.'),
        h('button', { type: 'button', class: 'btn', onclick: async () => {
          let file;
          try {
            file = await call('ChooseFile', 'File to isolate', '');
          } catch (err) {
            return toast(message(err), { error: true });
          }
          if (file) await act(() => call('AVQuarantine', file), 'File isolated');
        } }, 'Isolate a file…'),
        quarantine.length
          ? h('div', { class: 'item-list' }, quarantine.map((q) => h('div', { class: 'care-row', dataset: { id: q.id } },
            h('div', { class: 'grow' }, h('b', { dir: 'auto' }, showDirectionControls(q.name)),
              q.original ? h('div', { class: 'mono small muted', dir: 'ltr' }, showDirectionControls(q.original)) : null,
              h('div', { class: 'muted small' }, bytes(q.size) + ' · isolated ' + when(timeOf(q.quarantinedAt)))),
            h('button', { type: 'button', class: 'btn small', onclick: async () => {
              if (await confirmBox('Put this file back?', 'It moves to its old folder. Only do this if you trust it.', 'Restore')) {
                await act(() => call('AVRestore', q.id), 'File restored');
              }
            } }, 'Restore'),
            h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
              if (await confirmBox('Delete for good?', 'The isolated copy is erased permanently — this cannot be undone.', 'Delete', true)) {
                await act(() => call('AVDeleteQuarantined', q.id), 'Deleted');
              }
            } }, 'Delete'))))
          : h('div', { class: 'empty muted' }, 'Nothing is isolated right now.')));
  };

  // One refresh at a time: a request while one runs is remembered and done once it ends.
  async function refresh() {
    if (inFlight) {
      again = true;
      return inFlight;
    }
    inFlight = (async () => {
      try {
        status = await call('AVStatus');
      } catch (err) {
        status = { ...status, error: message(err) };
      }
      quarantine = await call('AVQuarantineList').then((l) => (Array.isArray(l) ? l : quarantine), () => quarantine);
      if (stopped) return;
      const flag = Boolean(status.defender?.realTimeProtectionEnabled);
      if (status.supported && S.settings && Boolean(S.settings.avRealTime) !== flag) {
        await patchSettings({ avRealTime: flag }, false).catch(() => {});
      }
      draw();
    })();
    try {
      await inFlight;
    } finally {
      inFlight = null;
    }
    if (again && !stopped) {
      again = false;
      return refresh();
    }
    return undefined;
  }

  async function act(run, okText) {
    const done = await guard(async () => {
      await run();
      return true;
    }, okText);
    if (done) await refresh();
  }

  const plan = () => {
    if (stopped) return;
    timer = setTimeout(async () => {
      timer = null;
      await refresh();
      plan();
    }, GUARD_PERIOD_MS);
  };

  draw();
  plan();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    timer = null;
  };
}

// ---- Ardun Tune.

export async function tuneTab(view) {
  const [scan0, ram0, drivers0] = await Promise.all([
    call('CleanScan').catch((err) => ({ items: [], total: 0, files: 0, error: message(err) })),
    call('RAMStatus').catch((err) => ({ total: 0, used: 0, available: 0, usedPercent: 0, error: message(err) })),
    call('DriversReport').catch((err) => ({ supported: false, devices: [], count: 0, error: message(err) })),
  ]);
  let scan = scan0 ?? { items: [] };
  let ram = ram0 ?? {};
  const drivers = drivers0 ?? {};
  let release = null;
  let busy = false;
  let left = false;
  const ticked = new Set((scan.items ?? []).filter((it) => it.selected).map((it) => it.id));

  const storage = h('div');
  const memory = h('div');
  const dupView = h('div', { class: 'care-dupes' });
  let dupCleanup = null;
  try {
    dupCleanup = backupViews.duplicates(dupView);
  } catch (err) {
    dupView.append(h('div', { class: 'bad' }, message(err)));
  }

  const items = () => (Array.isArray(scan.items) ? scan.items : []);
  const drawStorage = () => {
    const chosen = items().filter((it) => ticked.has(it.id));
    const size = chosen.reduce((n, it) => n + (Number(it.bytes) || 0), 0);
    mount(storage, card('tune-storage', h('b', {}, 'Storage cleanup'), h('span', { class: 'chip' }, bytes(scan.total)),
      h('p', { class: 'muted small' }, 'Sizes only — nothing is removed until you press Clean selected. Only your own files that no program has open are counted, in shared folders only those unchanged for a day; sockets, links and folders a running program is using are left where they are.'),
      scan.error ? h('p', { class: 'bad' }, scan.error) : null,
      items().length
        ? h('div', { class: 'item-list' }, items().map((it) => h('label', { class: 'care-row', dataset: { id: it.id } },
          h('input', { type: 'checkbox', checked: ticked.has(it.id), 'aria-label': 'Clean ' + it.label, onchange: (e) => {
            if (e.target.checked) ticked.add(it.id);
            else ticked.delete(it.id);
            drawStorage();
          } }),
          h('div', { class: 'grow' },
            h('div', {}, h('b', {}, it.label ?? ''), it.exists === false ? h('span', { class: 'chip' }, 'not here') : null),
            h('div', { class: 'mono small muted', dir: 'ltr' }, showDirectionControls(it.path)),
            h('div', { class: 'small' + (it.error ? ' bad' : ' muted') }, itemLine(it))),
          h('span', { class: 'chip' }, bytes(it.bytes)))))
        : h('div', { class: 'empty muted' }, 'No cleanable folder was found.'),
      h('div', { class: 'row care-foot' },
        h('span', { class: 'muted grow' }, chosen.length + ' selected · ' + bytes(size) + ' to free'),
        h('button', { type: 'button', class: 'btn danger', disabled: busy || !chosen.length, onclick: () => clean(chosen) }, 'Clean selected'))));
  };

  async function clean(chosen) {
    if (busy || !chosen.length) return;
    if (!(await confirmBox('Clean these now?', cleanConfirmText(chosen), 'Clean', true))) return;
    busy = true;
    redrawAll();
    const r = await guard(() => call('CleanApply', chosen.map((it) => it.id)));
    if (r) {
      if (r.error) toast(r.error, { error: true });
      else toast(cleanedText(r), { title: 'Storage cleanup' });
      for (const note of Array.isArray(r.notes) ? r.notes : []) toast(note, { title: 'Some items stayed' });
    }
    try {
      scan = await call('CleanScan');
    } catch (err) {
      scan = { ...scan, error: message(err) };
    }
    busy = false;
    if (!left) redrawAll();
  }

  const drawMemory = () => {
    const pct = usedPercent(ram);
    const body = ram.error
      ? [h('p', { class: 'bad' }, ram.error)]
      : [
        h('span', { class: 'tag' + (pct > 80 ? ' warn' : '') }, pct + '% in use'),
        h('div', { class: 'bar-track' }, h('div', { class: 'bar-fill', style: { width: Math.max(2, pct) + '%' } })),
        h('div', { class: 'small' }, 'Used ' + bytes(ram.used)),
        h('div', { class: 'small' }, 'Free ' + bytes(ram.available) + ' of ' + bytes(ram.total)),
        h('div', { class: 'row' },
          h('button', { type: 'button', class: 'btn', disabled: busy || !Number(ram.total), onclick: freeMemory }, 'Free up memory'),
          ram.supported === false ? h('span', { class: 'chip' }, 'reading only here') : null),
        release ? h('p', { class: 'small' }, releaseLine(release)) : null,
        ram.hint || ram.note ? h('p', { class: 'muted small' }, ram.hint || ram.note) : null,
      ];
    mount(memory, card('tune-memory', h('b', {}, 'Memory'), [], body));
  };

  async function freeMemory() {
    if (busy) return;
    busy = true;
    redrawAll();
    const r = await guard(() => call('RAMClean'));
    if (r) {
      if (r.ok) {
        release = r;
        toast('Ardun handed back ' + bytes(r.recovered) + ' of its own memory.', { title: 'Memory released' });
      } else {
        toast(r.error || 'The system would not release the memory.', { error: true });
      }
    }
    ram = await call('RAMStatus').catch(() => ram);
    busy = false;
    if (!left) redrawAll();
  }

  const devices = Array.isArray(drivers.devices) ? drivers.devices : [];
  const driverCard = card('tune-drivers', h('b', {}, 'Drivers'), h('span', { class: 'chip' }, String(drivers.count ?? devices.length)),
    h('p', { class: 'muted small' }, 'Devices the system itself reports a problem with. Ardun only reads this list — fixing a driver stays with your system’s own tools.'),
    drivers.error ? h('p', { class: 'bad' }, drivers.error) : null,
    devices.length
      ? h('div', { class: 'item-list' }, devices.map((d) => h('div', { class: 'care-row' },
        h('div', { class: 'grow' }, h('b', {}, d.name || 'Unnamed device'),
          h('div', { class: 'mono small muted' }, d.deviceId ?? ''),
          h('div', { class: 'small muted' }, d.category || 'Device')),
        h('span', { class: 'tag warn' }, 'code ' + (d.errorCode ?? '?')))))
      : h('div', { class: 'row' }, h('span', { class: 'tag on' }, 'clear'), h('span', { class: 'muted' }, 'No device problems found.')),
    drivers.note ? h('p', { class: 'muted small' }, drivers.note) : null);

  function redrawAll() {
    if (left) return;
    drawStorage();
    drawMemory();
  }
  redrawAll();
  mount(view,
    card('tune-head', [icon('sliders', 20), h('b', {}, 'Ardun Tune — by TEAM ZOMRITH')], [],
      h('div', { class: 'chips' }, ['nothing runs on a timer', 'you pick what gets cleaned', 'duplicates go to the Trash', 'drivers are read, never touched']
        .map((t) => h('span', { class: 'chip' }, t))),
      h('p', { class: 'muted small' }, 'Frees the space temporary files and the Ardun Trash are holding, finds identical copies in your folders, hands Ardun’s own memory back to the system and lists the devices the system has a problem with.')),
    storage, dupView, h('div', { class: 'care-grid' }, memory, driverCard));
  return () => {
    left = true;
    try {
      if (typeof dupCleanup === 'function') dupCleanup();
    } catch {
      // the card's own cleanup failing leaves nothing of ours behind
    }
  };
}

// The Knowledge graph page (developer build): what the Brisel engine has learned as statistics
// tiles, an animated force-directed drawing of its most frequent concepts (`forceGraph`, maths in
// `graph_logic`), and a searchable list of knowledge items that can be forgotten.
// Calls: BriselStats, BriselGraph, BriselKnowledge, BriselSearch, BriselForget,
// BriselConsolidate, BriselExport, BriselImport.
// Events: the page-internal "ardun:brisel" (fresh statistics in `S.brisel`).

import { S, call, guard } from '../../core/state.js';
import { h, icon, mount, toast, ago, debounce } from '../../kit/dom.js';
import { shell, stat, listen } from '../../kit/pagekit.js';
import {
  HEAT_DECAY, HEAT_REST, edgeOpacity, fitView, hitNode, labelPlan, layoutStep, linkEdges, placeNodes, toLayout, zoomBy,
} from './graph_logic.js';

const fmt = (n) => (Number(n) || 0).toLocaleString();

// The five tiles of the statistics (none → zeros, level 1, "idle").
export function statTiles(st) {
  const s = st ?? {};
  const state = s.pending > 0 ? `${s.pending} pending` : s.loopRunning ? 'learning loop on' : 'idle';
  return [
    [fmt(s.knowledge), 'Knowledge items'],
    [fmt(s.concepts), 'Concepts'],
    [fmt(s.edges), 'Connections'],
    [fmt(s.interactions), 'Interactions learned'],
    ['Level ' + (s.level || 1), state],
  ];
}

// What the empty item list says: a search that found nothing, concepts without items yet (the
// tiles above count them, so "nothing learned" would contradict them), or nothing at all.
export function emptyListText(query, st) {
  if (query) return `Nothing Brisel knows matches “${query}”.`;
  const concepts = Number(st?.concepts) || 0;
  if (concepts > 0) {
    return `No knowledge items yet — Brisel has ${fmt(concepts)} ${concepts === 1 ? 'concept' : 'concepts'} from your chats so far. Click “Learn now” to turn them into items.`;
  }
  return 'Nothing learned yet — chat a little and click “Learn now”.';
}

function themeColour(name, fallback) {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

// Starts the animated drawing of the graph on the canvas; returns {stop}. The drawing's state is
// on `state` for tests ({scale, nodes, heat}).
export function forceGraph(canvas, nodes, edges) {
  const ctx = canvas.getContext('2d');
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  const st = { W: 0, H: 0, scale: 1, panX: 0, panY: 0, heat: 1, dragged: null, hovered: null, nodes: [], alive: true };
  const size = () => {
    const r = canvas.getBoundingClientRect();
    st.W = r.width;
    st.H = r.height;
    canvas.width = Math.max(1, Math.round(r.width * ratio));
    canvas.height = Math.max(1, Math.round(r.height * ratio));
  };
  size();
  st.nodes = placeNodes(nodes, st.W, st.H);
  const links = linkEdges(edges, st.nodes);
  const colours = {
    g1: themeColour('--g1', '#FF7FAE'),
    g2: themeColour('--g2', '#7C6CF0'),
    text: themeColour('--text2', '#333'),
    line: themeColour('--line2', 'rgba(100,90,160,.25)'),
    halo: themeColour('--card-solid', '#FFFFFF'),
  };
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(size) : null;
  observer?.observe(canvas);
  // The labels' widths, measured once in the label font.
  ctx.font = '500 11px Inter, sans-serif';
  const widths = new Map(st.nodes.map((p) => [p.id, ctx.measureText(p.id).width]));
  // Until the user zooms or pans, the view follows the layout so that every node and label
  // stays inside the frame.
  let fitted = true;

  function draw() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (!st.nodes.length) {
      ctx.fillStyle = colours.text;
      ctx.font = '500 13px Inter, sans-serif';
      ctx.textAlign = 'center';
      ctx.fillText('No concepts yet', st.W / 2, st.H / 2);
      return;
    }
    const labels = labelPlan(st.nodes, st.hovered, widths);
    if (fitted) Object.assign(st, fitView(st.nodes, st.W, st.H, { widths, labels }));
    ctx.translate(st.W / 2 + st.panX, st.H / 2 + st.panY);
    ctx.scale(st.scale, st.scale);
    ctx.translate(-st.W / 2, -st.H / 2);
    ctx.strokeStyle = colours.line;
    ctx.lineWidth = 1 / st.scale;
    for (const e of links) {
      ctx.globalAlpha = edgeOpacity(e.w);
      ctx.beginPath();
      ctx.moveTo(e.a.x, e.a.y);
      ctx.lineTo(e.b.x, e.b.y);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.font = '500 11px Inter, sans-serif';
    ctx.textAlign = 'left';
    for (const p of st.nodes) {
      const r = p === st.hovered ? p.r + 2 : p.r;
      const grad = ctx.createLinearGradient(p.x - r, p.y - r, p.x + r, p.y + r);
      grad.addColorStop(0, colours.g1);
      grad.addColorStop(1, colours.g2);
      ctx.fillStyle = grad;
      ctx.beginPath();
      ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
      ctx.fill();
    }
    // Labels over every disc, each on a halo of the frame's colour so a line or a disc behind
    // it never makes it hard to read.
    ctx.fillStyle = colours.text;
    ctx.strokeStyle = colours.halo;
    ctx.lineWidth = 3 / st.scale;
    ctx.lineJoin = 'round';
    for (const p of labels) {
      const r = p === st.hovered ? p.r + 2 : p.r;
      ctx.strokeText(p.id, p.x + r + 3, p.y + 4);
      ctx.fillText(p.id, p.x + r + 3, p.y + 4);
    }
  }

  let frame = 0;
  function tick() {
    if (!st.alive) return;
    if (st.heat > HEAT_REST) {
      layoutStep(st.nodes, links, { W: st.W, H: st.H, heat: st.heat, dragged: st.dragged });
      st.heat *= HEAT_DECAY;
    }
    draw();
    frame = requestAnimationFrame(tick);
  }

  // Pointer: drag a node, pan elsewhere, hover otherwise; the wheel zooms.
  let panFrom = null;
  const at = (e) => {
    const r = canvas.getBoundingClientRect();
    return toLayout(st, e.clientX - r.left, e.clientY - r.top);
  };
  const onDown = (e) => {
    const p = at(e);
    const hit = hitNode(st.nodes, p.x, p.y);
    if (hit) st.dragged = hit;
    else {
      fitted = false;
      panFrom = { x: e.clientX - st.panX, y: e.clientY - st.panY };
    }
    st.heat = Math.max(st.heat, 0.5);
    canvas.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e) => {
    if (st.dragged) {
      const p = at(e);
      st.dragged.x = p.x;
      st.dragged.y = p.y;
      st.dragged.vx = 0;
      st.dragged.vy = 0;
      st.heat = Math.max(st.heat, 0.3);
    } else if (panFrom) {
      st.panX = e.clientX - panFrom.x;
      st.panY = e.clientY - panFrom.y;
    } else {
      const p = at(e);
      st.hovered = hitNode(st.nodes, p.x, p.y);
    }
  };
  const onUp = () => {
    st.dragged = null;
    panFrom = null;
  };
  const onWheel = (e) => {
    e.preventDefault();
    fitted = false;
    st.scale = zoomBy(st.scale, e.deltaY);
  };
  canvas.addEventListener('pointerdown', onDown);
  canvas.addEventListener('pointermove', onMove);
  canvas.addEventListener('pointerup', onUp);
  canvas.addEventListener('pointercancel', onUp);
  canvas.addEventListener('wheel', onWheel, { passive: false });
  frame = requestAnimationFrame(tick);

  return {
    state: st,
    stop() {
      st.alive = false;
      cancelAnimationFrame(frame);
      observer?.disconnect();
    },
  };
}

// The page function.
export function graphPage(main) {
  let left = false;
  let drawing = null;
  const tiles = h('div', { class: 'stats-row five' });
  const canvas = h('canvas', { class: 'graph-canvas', 'aria-label': 'Knowledge graph' });
  const frame = h('div', { class: 'graph-frame' }, canvas, h('span', { class: 'graph-hint muted small' }, 'Drag nodes · scroll to zoom'));
  const list = h('div', { class: 'item-list' });
  let query = '';
  let stats = S.brisel ?? null;
  const search = h('input', {
    type: 'search', placeholder: 'Search what Brisel knows…',
    oninput: debounce(() => {
      query = search.value.trim();
      loadList();
    }, 250),
  });

  const paintTiles = (st) => mount(tiles, statTiles(st).map(([v, l]) => stat(v, l)));

  async function loadList() {
    let items;
    try {
      items = query ? await call('BriselSearch', query) : await call('BriselKnowledge', '', 60, 0);
    } catch {
      items = [];
    }
    if (left) return;
    if (!items?.length) return mount(list, h('div', { class: 'empty muted' }, emptyListText(query, stats)));
    mount(list, items.map((k) => h('div', { class: 'card item' },
      h('div', { class: 'item-main' },
        h('div', { class: 'row item-top' }, h('span', { class: 'chip static' }, k.kind ?? ''), k.subject ? h('b', {}, k.subject) : null),
        h('div', { class: 'item-text' }, k.content ?? ''),
        h('div', { class: 'muted small' }, `weight ${(Number(k.weight) || 0).toFixed(2)} · ${ago(k.updated)}`)),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Forget', title: 'Forget', onclick: async () => {
        await guard(() => call('BriselForget', k.id));
        loadList();
      } }, icon('trash', 16)))));
  }

  async function refresh() {
    const [st, graph] = await Promise.all([
      call('BriselStats').catch(() => null),
      call('BriselGraph', 120).catch(() => null),
    ]);
    if (left) return;
    if (st) stats = st;
    paintTiles(st);
    drawing?.stop();
    drawing = forceGraph(canvas, graph?.nodes ?? [], graph?.edges ?? []);
    loadList();
  }

  const { body } = shell(main, 'Knowledge graph', 'Brisel V1 — the self-learning brain that grows from every interaction, fully offline.', [
    h('button', { type: 'button', class: 'btn ghost', onclick: async () => {
      const r = await guard(() => call('BriselConsolidate'));
      if (r === undefined) return;
      toast('Consolidated: ' + JSON.stringify(r));
      refresh();
    } }, icon('refresh', 16), 'Learn now'),
    h('button', { type: 'button', class: 'btn ghost', onclick: async () => {
      const path = await guard(() => call('BriselExport'));
      // An empty answer is a cancelled dialog; the back end may already word the whole sentence.
      if (path) toast(/^Exported /.test(path) ? path : 'Exported to ' + path);
    } }, icon('download', 16), 'Export'),
    h('button', { type: 'button', class: 'btn ghost', onclick: async () => {
      const text = await guard(() => call('BriselImport'));
      if (text === undefined) return;
      if (text) toast(String(text));
      refresh();
    } }, icon('upload', 16), 'Import'),
  ]);
  body.className += ' stack';
  mount(body, tiles, frame, h('div', { class: 'card' }, search), list);
  paintTiles(S.brisel);
  const unlisten = listen('ardun:brisel', () => {
    stats = S.brisel ?? stats;
    paintTiles(S.brisel);
  });
  refresh();
  return () => {
    left = true;
    unlisten();
    drawing?.stop();
  };
}

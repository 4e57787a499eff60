import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ZOOM_MAX, ZOOM_MIN, edgeOpacity, fitView, hitNode, labelPlan, labelled, layoutStep, linkEdges, placeNodes, toLayout, toScreen, zoomBy,
} from '../../frontend/src/js/pages/graph/graph_logic.js';

const W = 800;
const H = 420;
const finiteNode = (n) => [n.x, n.y, n.vx, n.vy].every(Number.isFinite);

// A deterministic random source for the reset offsets.
function seeded(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

test('placing: radius from relative frequency, spiral start, missing freq counts as 1', () => {
  const laid = placeNodes([{ id: 'a', freq: 16 }, { id: 'b', freq: 4 }, { id: 'c' }, { id: 'd', freq: 0 }], W, H);
  assert.deepEqual(laid.map((n) => n.r), [14, 9, 4 + 10 * Math.sqrt(1 / 16), 4 + 10 * Math.sqrt(1 / 16)]);
  assert.equal(laid[0].x, W / 2 + 60);
  assert.equal(laid[0].y, H / 2);
  assert.ok(Math.abs(laid[3].x - (W / 2 + Math.cos(3) * 66)) < 1e-9);
  // All frequencies below 1: the largest counts as 1, so radii stay within 4..14.
  for (const n of placeNodes([{ id: 'x', freq: 0.2 }], W, H)) assert.ok(n.r <= 14 && n.r >= 4);
});

test('edges with an end outside the node set are dropped', () => {
  const laid = placeNodes([{ id: 'a' }, { id: 'b' }], W, H);
  const links = linkEdges([{ a: 'a', b: 'b', w: 1 }, { a: 'a', b: 'zz', w: 1 }, { a: 'q', b: 'b' }], laid);
  assert.equal(links.length, 1);
  assert.equal(links[0].a, laid[0]);
});

test('layout steps never yield NaN positions: coincident nodes, huge and missing weights, 300 nodes', () => {
  const random = seeded(7);
  const nodes = [];
  for (let i = 0; i < 300; i++) nodes.push({ id: 'n' + i, freq: (i % 17) + 1 });
  const laid = placeNodes(nodes, W, H);
  // Two nodes on the same spot and one placed at infinity.
  laid[1].x = laid[0].x;
  laid[1].y = laid[0].y;
  laid[2].x = Infinity;
  laid[3].vx = NaN;
  const edges = [];
  for (let i = 1; i < 300; i++) edges.push({ a: 'n' + i, b: 'n' + Math.floor(i / 3), w: i % 3 === 0 ? undefined : i % 3 === 1 ? 1e9 : 0 });
  const links = linkEdges(edges, laid);
  let heat = 1;
  for (let step = 0; step < 200; step++) {
    layoutStep(laid, links, { W, H, heat, random });
    heat *= 0.995;
  }
  assert.ok(laid.every(finiteNode), 'every position and velocity is a number');
  // Damped and pulled to the centre: the cloud stays near the canvas.
  const far = laid.filter((n) => Math.abs(n.x - W / 2) > 3000 || Math.abs(n.y - H / 2) > 3000);
  assert.equal(far.length, 0);
});

test('a step clamps speed, leaves the dragged node alone and resets a lost node near the centre', () => {
  const laid = placeNodes([{ id: 'a' }, { id: 'b' }, { id: 'c' }], W, H);
  laid[0].vx = 1e6;
  const dragged = laid[1];
  const before = { x: dragged.x, y: dragged.y };
  laid[2].x = NaN;
  layoutStep(laid, [], { W, H, heat: 1, dragged, random: () => 1 });
  assert.ok(Math.abs(laid[0].vx) <= 30);
  assert.deepEqual({ x: dragged.x, y: dragged.y }, before);
  assert.equal(laid[2].x, W / 2 + 40);
  assert.equal(laid[2].vx, 0);
});

test('springs pull a long edge together and push a short one apart', () => {
  const pair = (dist) => {
    const laid = [{ id: 'a', x: 400 - dist / 2, y: 200, vx: 0, vy: 0, r: 5 }, { id: 'b', x: 400 + dist / 2, y: 200, vx: 0, vy: 0, r: 5 }];
    layoutStep(laid, linkEdges([{ a: 'a', b: 'b', w: 1 }], laid), { W: 800, H: 400, heat: 1 });
    return laid[1].x - laid[0].x;
  };
  assert.ok(pair(290) < 290);
  assert.ok(pair(20) > 20);
});

test('zoom: ×1.1 up, ×0.9 down, clamped to 0.3–3', () => {
  assert.ok(Math.abs(zoomBy(1, -100) - 1.1) < 1e-12);
  assert.ok(Math.abs(zoomBy(1, 100) - 0.9) < 1e-12);
  let s = 1;
  for (let i = 0; i < 100; i++) s = zoomBy(s, -1);
  assert.equal(s, ZOOM_MAX);
  for (let i = 0; i < 100; i++) s = zoomBy(s, 1);
  assert.equal(s, ZOOM_MIN);
});

test('the view transform and its inverse agree; hits use radius + 4', () => {
  const view = { W, H, scale: 1.7, panX: -33, panY: 12 };
  const p = toScreen(view, 123, 456);
  const back = toLayout(view, p.x, p.y);
  assert.ok(Math.abs(back.x - 123) < 1e-9 && Math.abs(back.y - 456) < 1e-9);
  // The centre stays put without a pan.
  assert.deepEqual(toScreen({ W, H, scale: 2.5, panX: 0, panY: 0 }, W / 2, H / 2), { x: W / 2, y: H / 2 });
  const nodes = [{ id: 'a', x: 100, y: 100, r: 6 }];
  assert.equal(hitNode(nodes, 109.9, 100), nodes[0]);
  assert.equal(hitNode(nodes, 110.1, 100), null);
});

test('labels: every node below 40 nodes; from 40 only radius above 8 or the hovered one', () => {
  const small = { r: 5 };
  const big = { r: 8.5 };
  assert.equal(labelled(small, null, 39), true);
  assert.equal(labelled(small, null, 40), false);
  assert.equal(labelled(small, small, 40), true);
  assert.equal(labelled(big, null, 400), true);
  assert.equal(labelled({ r: 8 }, null, 40), false);
});

test('edge opacity: 0.3 + min(0.6, w), 0.6 when the weight is missing or 0', () => {
  assert.equal(edgeOpacity(0.2), 0.5);
  assert.ok(Math.abs(edgeOpacity(5) - 0.9) < 1e-12);
  assert.equal(edgeOpacity(undefined), 0.6);
  assert.equal(edgeOpacity(0), 0.6);
});

test('no two drawn labels overlap: the hovered one first, then the larger nodes', () => {
  const widths = new Map();
  const node = (id, x, y, r) => {
    widths.set(id, 40);
    return { id, x, y, r, vx: 0, vy: 0 };
  };
  // Three small nodes in a row 10 apart: their labels would cover each other.
  const a = node('a', 100, 100, 5);
  const b = node('b', 110, 104, 6);
  const c = node('c', 120, 108, 4);
  const far = node('far', 400, 300, 5);
  let plan = labelPlan([a, b, c, far], null, widths);
  assert.deepEqual([...plan].map((p) => p.id).sort(), ['b', 'far']);
  // The hovered node keeps its label even where a larger one's would be.
  plan = labelPlan([a, b, c, far], c, widths);
  assert.ok(plan.has(c) && !plan.has(b));
  // Of a big graph, only nodes `labelled` allows are candidates at all.
  const many = Array.from({ length: 60 }, (_, i) => node('n' + i, i * 100, 0, i === 7 ? 12 : 5));
  assert.deepEqual([...labelPlan(many, null, widths)].map((p) => p.id), ['n7']);
});

test('the first layout of a large graph stays inside its frame, labels included', () => {
  const W = 760;
  const H = 420;
  const raw = Array.from({ length: 120 }, (_, i) => ({ id: `concept-${i}`, freq: 1 + (i % 9) }));
  const edges = raw.slice(1).map((n, i) => ({ a: raw[i].id, b: n.id, w: 0.5 }));
  const laid = placeNodes(raw, W, H);
  const links = linkEdges(edges, laid);
  const widths = new Map(laid.map((p) => [p.id, 6 * p.id.length]));
  const inside = (view, when) => {
    const labels = labelPlan(laid, null, widths);
    for (const p of laid) {
      const lo = toScreen(view, p.x - p.r, p.y - p.r);
      const hi = toScreen(view, p.x + p.r + (labels.has(p) ? 3 + widths.get(p.id) : 0), p.y + p.r);
      assert.ok(lo.x >= 0 && lo.y >= 0 && hi.x <= W && hi.y <= H, `${p.id} at ${when}: ${lo.x},${lo.y}–${hi.x},${hi.y}`);
    }
  };
  // The spiral start already reaches past a 420-pixel frame: the fitted view holds it all.
  const outside = laid.some((p) => p.y - p.r < 0 || p.y + p.r > H);
  assert.ok(outside, 'the start spills out of the frame unless the view is fitted');
  const fit = () => {
    const labels = labelPlan(laid, null, widths);
    return { W, H, ...fitView(laid, W, H, { widths, labels }) };
  };
  inside(fit(), 'the start');
  let heat = 1;
  for (let i = 0; i < 400; i++) {
    layoutStep(laid, links, { W, H, heat, random: () => 0.5 });
    heat *= 0.995;
    if (i % 50 === 49) inside(fit(), `step ${i + 1}`);
  }
  // An empty graph or a frame not laid out yet keeps the plain view.
  assert.deepEqual(fitView([], W, H), { scale: 1, panX: 0, panY: 0 });
  assert.deepEqual(fitView(laid, 0, 0), { scale: 1, panX: 0, panY: 0 });
});

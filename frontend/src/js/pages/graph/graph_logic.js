// The knowledge graph's force layout and view maths: node placement and sizes, one layout step
// (repulsion, springs, pull to the centre, damping), the zoom limits, the view transform and its
// inverse, hit testing and which nodes carry a label. Pure: no DOM, no bridge calls, no events.

export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 3;
export const HEAT_REST = 0.02; // at or below this the layout rests
export const HEAT_DECAY = 0.995;
export const LABEL_ALL_BELOW = 40; // smaller graphs label every node
const REPEL = 900;
const REPEL_RANGE2 = 90000; // pairs farther apart than 300 do not push each other
const SPRING_LENGTH = 70;
const SPRING = 0.02;
const CENTRE_PULL = 0.002;
const DAMPING = 0.82;
const MAX_SPEED = 30;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Layout nodes for the graph's nodes in a W × H box: radius from the frequency relative to the
// largest one, start on a widening spiral around the centre, at rest. Keeps the node's id.
export function placeNodes(nodes, W, H) {
  const freqOf = (n) => (finite(n?.freq) && n.freq > 0 ? n.freq : 1);
  const F = Math.max(1, ...(nodes ?? []).map(freqOf));
  return (nodes ?? []).map((n, i) => ({
    id: String(n?.id ?? ''),
    r: 4 + 10 * Math.sqrt(freqOf(n) / F),
    x: W / 2 + Math.cos(i) * (60 + 2 * i),
    y: H / 2 + Math.sin(i) * (60 + 2 * i),
    vx: 0,
    vy: 0,
  }));
}

// The edges whose two ends are both among the layout nodes, as {a, b, w} with a and b the
// nodes themselves.
export function linkEdges(edges, laid) {
  const byId = new Map(laid.map((n) => [n.id, n]));
  const out = [];
  for (const e of edges ?? []) {
    const a = byId.get(String(e?.a));
    const b = byId.get(String(e?.b));
    if (a && b) out.push({ a, b, w: e.w });
  }
  return out;
}

// The spring's and the line's share of an edge weight: min(1, w), or the fallback when the
// weight is missing or 0.
const weightOr = (w, fallback, cap) => (finite(w) && w !== 0 ? Math.min(cap, w) : fallback);
export const edgeOpacity = (w) => 0.3 + weightOr(w, 0.3, 0.6);

// One layout step over the nodes (moved in place). Options: W, H, heat, dragged (a node the
// pointer holds, left where it is), random (for the reset offset; Math.random by default).
export function layoutStep(nodes, edges, { W, H, heat, dragged = null, random = Math.random }) {
  const n = nodes.length;
  for (let i = 0; i < n; i++) {
    const p = nodes[i];
    for (let j = i + 1; j < n; j++) {
      const q = nodes[j];
      const dx = p.x - q.x;
      const dy = p.y - q.y;
      const d2 = dx * dx + dy * dy + 0.01;
      if (d2 > REPEL_RANGE2) continue;
      const d = Math.sqrt(d2);
      const f = REPEL / d2;
      const fx = (dx / d) * f;
      const fy = (dy / d) * f;
      p.vx += fx;
      p.vy += fy;
      q.vx -= fx;
      q.vy -= fy;
    }
  }
  for (const e of edges) {
    const dx = e.b.x - e.a.x;
    const dy = e.b.y - e.a.y;
    const d = Math.sqrt(dx * dx + dy * dy) || 1;
    const f = (d - SPRING_LENGTH) * SPRING * (0.5 + weightOr(e.w, 0.5, 1));
    const fx = (dx / d) * f;
    const fy = (dy / d) * f;
    e.a.vx += fx;
    e.a.vy += fy;
    e.b.vx -= fx;
    e.b.vy -= fy;
  }
  const cx = W / 2;
  const cy = H / 2;
  const clampSpeed = (v) => (finite(v) ? Math.max(-MAX_SPEED, Math.min(MAX_SPEED, v)) : 0);
  for (const p of nodes) {
    if (p === dragged) continue;
    p.vx = clampSpeed((p.vx + (cx - p.x) * CENTRE_PULL) * DAMPING);
    p.vy = clampSpeed((p.vy + (cy - p.y) * CENTRE_PULL) * DAMPING);
    p.x += p.vx * heat;
    p.y += p.vy * heat;
    if (!finite(p.x) || !finite(p.y)) {
      p.x = cx + (random() * 2 - 1) * 40;
      p.y = cy + (random() * 2 - 1) * 40;
      p.vx = 0;
      p.vy = 0;
    }
  }
}

// The zoom after one wheel notch: × 1.1 for wheel up (negative deltaY), × 0.9 for down, kept
// within the limits.
export function zoomBy(scale, deltaY) {
  const next = scale * (deltaY < 0 ? 1.1 : 0.9);
  return Math.max(ZOOM_MIN, Math.min(ZOOM_MAX, next));
}

// The view: scaled by `scale` around the canvas centre, then shifted by the pan offset.
// toScreen maps a layout point to canvas pixels (CSS units); toLayout is its inverse.
export function toScreen(view, x, y) {
  const { W, H, scale, panX, panY } = view;
  return { x: (x - W / 2) * scale + W / 2 + panX, y: (y - H / 2) * scale + H / 2 + panY };
}

export function toLayout(view, sx, sy) {
  const { W, H, scale, panX, panY } = view;
  return { x: (sx - panX - W / 2) / scale + W / 2, y: (sy - panY - H / 2) / scale + H / 2 };
}

// The node under a layout point (within its radius + 4), the last drawn (topmost) first.
export function hitNode(nodes, x, y) {
  for (let i = nodes.length - 1; i >= 0; i--) {
    const p = nodes[i];
    const r = p.r + 4;
    if ((p.x - x) ** 2 + (p.y - y) ** 2 <= r * r) return p;
  }
  return null;
}

// Whether a node carries its label: large nodes, the hovered one, or every node of a small graph.
export const labelled = (node, hovered, count) => node.r > 8 || node === hovered || count < LABEL_ALL_BELOW;

// Label boxes in layout units for the 11-pixel label font: the text's top above the baseline
// (drawn 4 below the centre) and its height.
const LABEL_ASCENT = 10;
const LABEL_HEIGHT = 13;
const labelBox = (p, width) => ({ x: p.x + p.r + 3, y: p.y + 4 - LABEL_ASCENT, w: width, h: LABEL_HEIGHT });
const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// The nodes whose label is drawn: of those `labelled` allows, the hovered one first, then the
// larger before the smaller, each only when its label box (text width from `widths`, a Map from
// id to pixels) overlaps none taken before it, so no two labels are drawn over each other.
export function labelPlan(nodes, hovered, widths) {
  const count = nodes.length;
  const wanted = nodes.filter((p) => labelled(p, hovered, count));
  wanted.sort((a, b) => (a === hovered ? -1 : b === hovered ? 1 : b.r - a.r));
  const taken = [];
  const out = new Set();
  for (const p of wanted) {
    const box = labelBox(p, widths?.get(p.id) ?? 0);
    if (p !== hovered && taken.some((t) => overlaps(t, box))) continue;
    taken.push(box);
    out.add(p);
  }
  return out;
}

// The view that shows every node and label of the layout inside a W × H frame with `margin`
// pixels to spare: zoomed out as far as needed (never in beyond 1, never out beyond ZOOM_MIN)
// and panned so the drawing is centred. `widths` as for labelPlan; `labels` the labelled nodes.
export function fitView(nodes, W, H, { margin = 16, widths = null, labels = null } = {}) {
  if (!nodes.length || !(W > 0) || !(H > 0)) return { scale: 1, panX: 0, panY: 0 };
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const p of nodes) {
    const r = p.r + 2;
    let right = p.x + r;
    let top = p.y - r;
    if (labels?.has(p)) {
      const box = labelBox(p, widths?.get(p.id) ?? 0);
      right = Math.max(right, box.x + box.w);
      top = Math.min(top, box.y);
    }
    x0 = Math.min(x0, p.x - r);
    x1 = Math.max(x1, right);
    y0 = Math.min(y0, top);
    y1 = Math.max(y1, p.y + r);
  }
  const room = (side) => Math.max(1, side - 2 * margin);
  const scale = Math.max(ZOOM_MIN, Math.min(1, room(W) / Math.max(1, x1 - x0), room(H) / Math.max(1, y1 - y0)));
  return { scale, panX: -((x0 + x1) / 2 - W / 2) * scale, panY: -((y0 + y1) / 2 - H / 2) * scale };
}

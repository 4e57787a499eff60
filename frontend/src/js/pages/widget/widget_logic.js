// The floating widget's layout maths and small rules, free of the DOM so `node --test` imports
// them: window sizes at a scale, the default corner, where the panel opens (anchors), the home
// rectangle after a drag, the click-through hit areas, click versus drag, single versus double
// click, the speech bubble's text, the stored conversation id and whether the widget is wanted
// on screen. No bridge calls, no events.

export const COLLAPSED = Object.freeze({ w: 168, h: 196 });
export const EXPANDED = Object.freeze({ w: 360, h: 560 });
export const CORNER = Object.freeze({ right: 18, bottom: 14 });
export const DRAG_THRESHOLD = 5; // page pixels: a shorter movement is a click
export const DOUBLE_CLICK_MS = 230;
export const BUBBLE_CHARS = 220;

const num = (v, d) => (Number.isFinite(v) ? v : d);

// The collapsed window's size in screen pixels.
export function collapsedSize(widgetSize, scale) {
  const s = num(widgetSize, 1) || 1;
  const k = num(scale, 1) || 1;
  return { w: Math.round(COLLAPSED.w * s * k), h: Math.round(COLLAPSED.h * s * k) };
}

// The panel window's size in screen pixels (not scaled by widgetSize).
export function expandedSize(scale) {
  const k = num(scale, 1) || 1;
  return { w: Math.round(EXPANDED.w * k), h: Math.round(EXPANDED.h * k) };
}

// The collapsed character's size in page pixels.
export const characterSize = (widgetSize) => Math.round(118 * (num(widgetSize, 1) || 1));

// Where the collapsed widget sits: the saved position when placed, else the bottom-right corner
// of the work area inset by the corner distances.
export function homeRect(settings, work, scale) {
  const s = settings ?? {};
  const size = collapsedSize(s.widgetSize, scale);
  if (s.widgetPlaced === true) {
    return { x: Math.round(num(s.widgetX, 0)), y: Math.round(num(s.widgetY, 0)), ...size };
  }
  const k = num(scale, 1) || 1;
  return {
    x: work.x + work.w - size.w - Math.round(CORNER.right * k),
    y: work.y + work.h - size.h - Math.round(CORNER.bottom * k),
    ...size,
  };
}

// Which corner of home the panel keeps fixed, so that it opens towards the middle of the screen.
export function anchorsFor(home, work) {
  return {
    right: home.x + home.w / 2 > work.x + work.w / 2,
    bottom: home.y + home.h / 2 > work.y + work.h / 2,
  };
}

// The panel's rectangle over home with the anchors.
export function expandedRect(home, anchors, scale) {
  const size = expandedSize(scale);
  return {
    x: anchors.right ? home.x + home.w - size.w : home.x,
    y: anchors.bottom ? home.y + home.h - size.h : home.y,
    ...size,
  };
}

// Home after a drag: the window itself when collapsed; when expanded, the collapsed size placed
// in the anchored corner of the panel's rectangle.
export function homeFromWindow(win, { expanded, anchors, size }) {
  if (!expanded) return { ...win };
  return {
    x: anchors.right ? win.x + win.w - size.w : win.x,
    y: anchors.bottom ? win.y + win.h - size.h : win.y,
    w: size.w,
    h: size.h,
  };
}

// The hit areas for the platform: each element box {x, y, w, h} (page pixels) widened by its
// margin on every side, times the scale, rounded; boxes smaller than 2 × 2 are skipped.
export function hitAreas(parts, scale) {
  const k = num(scale, 1) || 1;
  const out = [];
  for (const p of parts) {
    const b = p?.box;
    if (!b || !(b.w >= 2 && b.h >= 2)) continue;
    const m = num(p.margin, 0);
    out.push({
      x: Math.round((b.x - m) * k),
      y: Math.round((b.y - m) * k),
      w: Math.round((b.w + 2 * m) * k),
      h: Math.round((b.h + 2 * m) * k),
      round: Boolean(p.round),
    });
  }
  return out;
}

export const hitKey = (areas) => JSON.stringify(areas);

// Whether a pointer movement of (dx, dy) page pixels from the press has become a drag.
export const isDrag = (dx, dy) => Math.hypot(dx, dy) >= DRAG_THRESHOLD;

// The window rectangle wished for while dragging: the start rectangle moved by the pointer's
// screen offset times the scale.
export function dragRect(start, dx, dy, scale) {
  const k = num(scale, 1) || 1;
  return { x: Math.round(start.x + dx * k), y: Math.round(start.y + dy * k), w: start.w, h: start.h };
}

// Tells single clicks from double clicks: a second click within DOUBLE_CLICK_MS runs `onDouble`
// and cancels the pending single click, which otherwise runs after that time. `cancel` drops a
// pending click (the view was rebuilt). Timers are injectable for tests.
export class ClickGate {
  constructor(timers = globalThis) {
    this.timers = timers;
    this.pending = null;
  }

  click(onSingle, onDouble) {
    if (this.pending) {
      this.cancel();
      onDouble();
      return;
    }
    this.pending = this.timers.setTimeout(() => {
      this.pending = null;
      onSingle();
    }, DOUBLE_CLICK_MS);
  }

  cancel() {
    if (this.pending) this.timers.clearTimeout(this.pending);
    this.pending = null;
  }
}

// The speech bubble's text: white-space runs as one space, at most BUBBLE_CHARS characters.
export function bubbleText(text) {
  const flat = String(text ?? '').replace(/\s+/g, ' ').trim();
  const chars = [...flat];
  return chars.length > BUBBLE_CHARS ? chars.slice(0, BUBBLE_CHARS).join('') : flat;
}

// A stored quick-chat conversation id, or '' when it does not look like one.
export const validConv = (id) => (typeof id === 'string' && /^[A-Za-z0-9_-]{1,80}$/.test(id) ? id : '');

// Whether the widget should be on screen.
export function wanted(status, hiddenForNow, settings) {
  return Boolean(status?.widgetVisible) && !hiddenForNow && settings?.widgetEnabled !== false;
}

// The quick chat's greeting.
export function greeting(userName) {
  const name = String(userName ?? '').trim();
  return `Hi${name ? ` ${name}` : ''}. I’m right here whenever you need me. Ask me anything.`;
}

// Whether the widget speaks a reply of the given source ("voice" or "chat") as it streams: only
// when it is the speaker, voice is on, and the reply answers a spoken request or every reply is
// read aloud.
export function speaksLive(settings, speaker, source) {
  const s = settings ?? {};
  return speaker === 'widget' && Boolean(s.voiceEnabled) && (source === 'voice' || Boolean(s.speakReplies));
}

// The follow-up listening time of a "followup" voice event, in milliseconds: the seconds in its
// text, 8 when the text is not a positive number.
export function followupMs(text) {
  const n = Number(String(text ?? '').trim());
  return (Number.isFinite(n) && n > 0 ? n : 8) * 1000;
}


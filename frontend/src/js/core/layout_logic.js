// How the frame fits the window: the share of the chat page the character may take. Pure: no
// DOM, no bridge calls, no events.

// The character's share of the chat page's height, and the smallest size worth drawing.
export const HERO_SHARE = 0.18;
export const HERO_MIN = 64;

// The character's width for a chat page `pageHeight` pixels tall when the settings ask for
// `wanted`: at most its share of the height, and 0 (folded away) below the smallest size.
export function heroSize(pageHeight, wanted) {
  const room = Math.floor((Number(pageHeight) || 0) * HERO_SHARE);
  const size = Math.min(Number(wanted) || 0, room);
  return size >= HERO_MIN ? size : 0;
}

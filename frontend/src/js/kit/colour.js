// Colour maths for the custom colours: hex parsing, relative luminance, mixing, rgba. Pure: no
// DOM, no bridge calls, no events.

// True for "#" and exactly six hex digits, the only form a colour setting counts in.
export const isHex = (s) => typeof s === 'string' && /^#[0-9A-Fa-f]{6}$/.test(s);

function channels(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

// Relative luminance (sRGB) of a "#RRGGBB" colour, 0..1.
export function luminance(hex) {
  const [r, g, b] = channels(hex).map((c) => {
    const x = c / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// Moves each channel of a by the fraction t towards b: "#rrggbb" in lower case.
export function mix(a, b, t) {
  const ca = channels(a);
  const cb = channels(b);
  return (
    '#' +
    ca.map((c, i) => Math.round(c + (cb[i] - c) * t).toString(16).padStart(2, '0')).join('')
  );
}

// A "#RRGGBB" colour as an rgba() value with the given alpha.
export function rgba(hex, alpha) {
  return `rgba(${channels(hex).join(',')},${alpha})`;
}

// Synthetic hand landmarks (MediaPipe's 21 points, normalised camera coordinates) for the
// finger-drag tests: the index fingertip at (x, y), the named fingers stretched out, the thumb
// tip `pinch` hand-sizes away from the index tip. The hand size (wrist to middle-finger base) is 0.1.

export function fakeHand({ x = 0.4, y = 0.5, fingers = ['index'], pinch = 1, wristY } = {}) {
  const wy = wristY ?? y + 0.3;
  const p = (px, py) => ({ x: px, y: py, z: 0 });
  const lm = Array.from({ length: 21 }, () => p(0.4, wy));
  const isOut = (n) => fingers.includes(n);
  lm[9] = p(0.4, wy - 0.1); // middle-finger base
  // Middle, ring and little finger: [tip, middle joint, offset].
  for (const [name, tip, pip, dx] of [['middle', 12, 10, 0.01], ['ring', 16, 14, 0.02], ['pinky', 20, 18, 0.03]]) {
    lm[pip] = p(0.4 + dx, wy - 0.15);
    lm[tip] = p(0.4 + dx, isOut(name) ? wy - 0.3 : wy - 0.12);
  }
  lm[8] = p(x, y);
  lm[6] = isOut('index') ? p((x + 0.4) / 2, (y + wy) / 2) : p(x, y - 0.05);
  lm[4] = p(x + pinch * 0.1, y);
  return lm;
}

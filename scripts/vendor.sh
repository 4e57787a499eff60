#!/usr/bin/env bash
# Copies the pages' third-party files from their npm packages (pinned in frontend/vendor) into
# frontend/src/vendor, the asset folder the pages load them from, so nothing is fetched while
# the program runs. Installs the packages from the npm registry first when they are missing.
# Run by scripts/deps.sh (the set-up step; configuring a build never fetches); also by hand:
#   bash scripts/vendor.sh
# Quiet and touching nothing when every file is already in place and unchanged.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/frontend/vendor"
PKG="$SRC/node_modules/@mediapipe/hands"
OUT="$ROOT/frontend/src/vendor/hands"

if [[ ! -f "$PKG/hands.js" ]]; then
  (cd "$SRC" && npm ci --no-audit --no-fund --loglevel=error)
fi

# MediaPipe Hands: the script, its two WebAssembly builds (hands.js picks the SIMD one where the
# engine has WebAssembly SIMD and the plain one elsewhere), the graph, the palm-detection assets
# and the light hand-landmark model (model complexity 0).
FILES=(hands.js hands.binarypb hands_solution_packed_assets.data hands_solution_packed_assets_loader.js
  hands_solution_simd_wasm_bin.js hands_solution_simd_wasm_bin.wasm
  hands_solution_wasm_bin.js hands_solution_wasm_bin.wasm hand_landmark_lite.tflite)
mkdir -p "$OUT"
copied=0
for f in "${FILES[@]}"; do
  if cmp -s "$PKG/$f" "$OUT/$f"; then continue; fi
  cp "$PKG/$f" "$OUT/$f.tmp"
  mv "$OUT/$f.tmp" "$OUT/$f"
  copied=1
done
if [[ $copied -eq 1 ]]; then echo "vendor.sh: MediaPipe Hands copied to frontend/src/vendor/hands"; fi

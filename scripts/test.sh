#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the developer build with all unit tests (warnings are errors),
#      then the page tests: the pure ones in tests/pages and, in headless
#      Chromium, tests/e2e against the development server and a fake model,
#   2. the release build of the program (compiled, not tested),
#   3. the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
#   4. the fuzz targets, each for a bounded time.
# Fails on the first failure. FUZZ_SECONDS (default 30) bounds each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

# ccache keeps compiled objects between runs; paths are taken relative to the
# checkout, so a fresh clone elsewhere still finds them.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  # Without these the precompiled-header builds are never cached.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step "developer build and unit tests"
# -O1 with line tables only: half the compile time of -O2 -g, and tests still
# get optimised code and readable stack traces.
cmake -S . -B build -G Ninja "${launcher[@]}" -DARDUN_WERROR=ON -DARDUN_DEVELOPER=ON -DARDUN_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
ninja -C build
(cd build && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$jobs")

step "page tests"
node --test tests/pages/
bash tests/e2e/run.sh

step "release build"
cmake -S . -B build-release -G Ninja "${launcher[@]}" -DARDUN_WERROR=ON -DARDUN_DEVELOPER=OFF -DARDUN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
ninja -C build-release ardunai

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja "${launcher[@]}" -DARDUN_WERROR=ON -DARDUN_DEVELOPER=ON -DARDUN_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
ninja -C build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$jobs" -LE webview)
# GTK, fontconfig and D-Bus keep allocations for the life of a process, so the
# window tests run without the leak checker (every other sanitizer check stays).
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$jobs" -L webview)

step "fuzz targets"
bash scripts/fuzz.sh

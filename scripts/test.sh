#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the developer build under AddressSanitizer and UndefinedBehaviorSanitizer
#      (clang, warnings are errors) with every unit test, then the page tests
#      against it: the pure ones in tests/pages and, in headless Chromium,
#      tests/e2e against the development server and a fake model,
#   2. the release build of the program (compiled, not tested),
#   3. the fuzz targets, each for a bounded time.
# Fails on the first failure. FUZZ_SECONDS (default 30) bounds each fuzz target.
#
# Sized for two cores: one sanitizer build serves the unit and the page tests,
# each package compiles in batches of files (a unity build) over one shared
# precompiled header, test code is not optimised, and each test binary runs in
# a few processes rather than one per case.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
# Tests mostly wait (on servers, child programs, timers): more of them than
# cores keeps the cores busy.
test_jobs=$((jobs + 1))

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

# ccache keeps compiled objects between runs; paths are taken relative to the
# checkout, so a fresh clone elsewhere still finds them.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  # Without these the precompiled-header builds are never cached.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# clang's sanitizers name files and lines through llvm-symbolizer.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
in_x() { xvfb-run -a -s "-screen 0 1280x800x24" "$@"; }

step "developer build under AddressSanitizer and UndefinedBehaviorSanitizer"
CC=clang-19 CXX=clang++-19 cmake -S . -B build -G Ninja "${launcher[@]}" \
  -DARDUN_WERROR=ON -DARDUN_DEVELOPER=ON -DARDUN_BENCH=ON -DARDUN_SANITIZE=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" >/dev/null
ninja -C build

step "unit tests"
(cd build && ASAN_OPTIONS=detect_leaks=1 in_x ctest --output-on-failure -j"$test_jobs" -LE webview)
# GTK, fontconfig and D-Bus keep allocations for the life of a process, so the
# window tests run without the leak checker (every other sanitizer check stays).
(cd build && ASAN_OPTIONS=detect_leaks=0 in_x ctest --output-on-failure -j"$test_jobs" -L webview)

step "page tests"
node --test tests/pages/
# The development server is stopped by a signal; what it holds then is not a leak.
ASAN_OPTIONS=detect_leaks=0 bash tests/e2e/run.sh

step "release build"
cmake -S . -B build-release -G Ninja "${launcher[@]}" -DARDUN_WERROR=ON -DARDUN_DEVELOPER=OFF -DARDUN_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
ninja -C build-release ardunai

step "fuzz targets"
bash scripts/fuzz.sh
step "done"

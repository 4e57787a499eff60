#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the developer build under AddressSanitizer and UndefinedBehaviorSanitizer
#      (clang, warnings are errors), which also holds the fuzz targets,
#   2. every unit test, then the page tests against that build: the pure ones
#      in tests/pages, a type check of the page modules, the pages in the real
#      program's window (tests/window) and, in headless Chromium, tests/e2e
#      against the development server and a fake model; meanwhile the release build of the
#      program (compiled, not tested) and a ThreadSanitizer build of the threaded
#      packages' tests run beside them at the lowest priority,
#   3. those packages' tests under ThreadSanitizer,
#   4. the fuzz targets, each for a bounded time, side by side.
# Fails on the first failure. FUZZ_SECONDS (default 30) bounds each fuzz target.
#
# Sized for two cores: one sanitizer build serves the unit tests, the page
# tests and the fuzz targets, each package compiles in batches of files (a
# unity build) over one shared precompiled header, test code is not optimised,
# each test binary runs in a few processes rather than one per case, and the
# release build uses the time the tests leave idle.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
# Tests mostly wait (on servers, child programs, timers): more of them than
# cores keeps the cores busy.
test_jobs=$((jobs + 1))

declare -A pids=()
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

# The fuzz targets come from the same build: every library carries libFuzzer's
# coverage hooks (the unit tests link the sanitizer runtime's empty ones), which
# costs far less than compiling the tree a second time for them.
step "developer build under AddressSanitizer and UndefinedBehaviorSanitizer"
CC=clang-19 CXX=clang++-19 cmake -S . -B build -G Ninja "${launcher[@]}" \
  -DARDUN_WERROR=ON -DARDUN_DEVELOPER=ON -DARDUN_BENCH=ON -DARDUN_SANITIZE=ON -DARDUN_FUZZ=ON \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" >/dev/null
ninja -C build

# What no test waits for is built beside the tests, at the lowest priority: the
# tests keep the cores they need, the builds take the time they leave idle
# (tests mostly wait on servers, child programs, timers and the browser).
# Each build's output goes to a log, printed when it fails.
mkdir -p build-logs
background() {
  local name="$1"
  shift
  ( renice -n 19 "$BASHPID" >/dev/null && "$@" ) >"build-logs/$name.log" 2>&1 &
  pids[$name]=$!
}
# A failing test ends the run; the builds beside it end with it.
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'for pid in "${pids[@]}"; do kill_tree "$pid"; done' EXIT
finish() {
  if ! wait "${pids[$1]}"; then
    echo "the $1 step failed; its last lines:" >&2
    tail -n 80 "build-logs/$1.log" >&2
    exit 1
  fi
}
release_build() {
  cmake -S . -B build-release -G Ninja "${launcher[@]}" -DARDUN_WERROR=ON -DARDUN_DEVELOPER=OFF -DARDUN_TESTS=OFF \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" &&
    ninja -C build-release ardunai
}
background release release_build
# The threaded packages' tests under ThreadSanitizer are built beside the tests too. The core's
# own package (app) is left to `bash scripts/tsan.sh`: with it the build would not fit the time
# CI has on two cores.
tsan_packages=(rpc automation bees remote voice secrets)
background tsan bash scripts/tsan.sh --build-only "${tsan_packages[@]}"

step "unit tests"
(cd build && ASAN_OPTIONS=detect_leaks=1 in_x ctest --output-on-failure -j"$test_jobs" -LE webview)
# GTK, fontconfig and D-Bus keep allocations for the life of a process, so the
# window tests run without the leak checker (every other sanitizer check stays).
(cd build && ASAN_OPTIONS=detect_leaks=0 in_x ctest --output-on-failure -j"$test_jobs" -L webview)

step "page tests"
node --test tests/pages/
# The page modules against the method table and the records, by TypeScript's checker.
bash tests/typecheck/run.sh
# The pages in the real program's WebKitGTK window, through the runtime the shell injects.
# The screen is larger than the window, so it can be dragged.
ASAN_OPTIONS=detect_leaks=0 timeout 600 xvfb-run -a -s "-screen 0 1920x1080x24" bash tests/window/run.sh
# The development server is stopped by a signal; what it holds then is not a leak.
ASAN_OPTIONS=detect_leaks=0 bash tests/e2e/run.sh

step "threaded packages under ThreadSanitizer"
finish tsan
bash scripts/tsan.sh --test-only "${tsan_packages[@]}"
step "fuzz targets"
FUZZ_BUILD=build bash scripts/fuzz.sh run

step "release build"
finish release
step "done"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (the first Debian 12 clang whose
# C++23 support covers std::expected) and runs each for FUZZ_SECONDS
# (default 30). A crash, hang or sanitizer report fails the run.
#   bash scripts/fuzz.sh          build, then run
#   bash scripts/fuzz.sh build    only build (the test script builds beside the tests)
#   bash scripts/fuzz.sh run      only run what an earlier build left
# FUZZ_BUILD names the build folder (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
dir=${FUZZ_BUILD:-build-fuzz}
phase=${1:-all}
case "$phase" in all | build | run) ;; *) echo "usage: fuzz.sh [build|run]" >&2; exit 2 ;; esac
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

fuzz_targets() {
  ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | grep -v '^cmake_' | sort -u || true
}

if [ "$phase" != run ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DARDUN_FUZZ=ON -DARDUN_DEVELOPER=ON \
    -DARDUN_TESTS=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
  # Only the fuzz binaries and what they link, not the whole tree.
  targets=$(fuzz_targets)
  [ -z "$targets" ] || ninja -C "$dir" $targets
fi
[ "$phase" = build ] && exit 0

targets=$(fuzz_targets)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
# The targets run side by side, one per core, each for the full time; a
# target's last lines are printed when it ends, and any failure fails the run.
jobs=$(nproc)
fuzz_one() {
  local dir="$1" t="$2" seconds="$3" bin corpus log
  bin=$(find "$dir/src" -type f -name "$t" -perm -u+x | head -n 1)
  corpus="$dir/corpus/$t"
  log="$dir/$t.log"
  mkdir -p "$corpus"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" >"$log" 2>&1; then
    echo "fuzzed $t for ${seconds}s: $(tail -n 1 "$log")"
  else
    echo "FAILED: $t" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}
export -f fuzz_one
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1" "$2" "$3"' _ "$dir" {} "$seconds"

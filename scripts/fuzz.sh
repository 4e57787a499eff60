#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (the first Debian 12 clang whose
# C++23 support covers std::expected) and runs each for FUZZ_SECONDS
# (default 30). A crash, hang or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DARDUN_FUZZ=ON -DARDUN_DEVELOPER=ON -DARDUN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
# Only the fuzz binaries and what they link, not the whole tree.
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' |
  grep -v '^cmake_' | sort -u || true)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
ninja -C build-fuzz $targets
for t in $targets; do
  bin=$(find build-fuzz/src -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzzing $t for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" 2>&1 | tail -n 3
done

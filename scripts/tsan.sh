#!/usr/bin/env bash
# Builds the test binaries of the threaded packages under ThreadSanitizer (clang 19, -O1, a
# unity build over the shared precompiled header, nothing else of the tree) and runs them; a
# reported race, deadlock or lock-order inversion fails the run.
#   bash scripts/tsan.sh                      rpc, automation, bees, remote, voice, secrets, app
#   bash scripts/tsan.sh rpc bees voice ...   the packages named
#   bash scripts/tsan.sh --build-only [...]   only builds (to build beside other work)
#   bash scripts/tsan.sh --test-only [...]    only runs what an earlier --build-only built
# What uninstrumented libraries do through the runtime's interceptors is checked too (a socket
# an HTTP library closes while our code still uses it); tests/tsan.supp names the libraries
# (GLib, GStreamer, libnice, libsecret, OpenSSL, GnuTLS) whose own locking it cannot see.
set -euo pipefail
cd "$(dirname "$0")/.."
build=1
run=1
case "${1:-}" in
  --build-only) run=0; shift ;;
  --test-only) build=0; shift ;;
esac
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(rpc automation bees remote voice secrets app)

if [ "$build" = 1 ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-tsan -G Ninja "${launcher[@]}" \
    -DARDUN_SANITIZE=OFF -DARDUN_DEVELOPER=ON -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread -fuse-ld=lld" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" >/dev/null
  ninja -C build-tsan "${packages[@]/%/_test}"
fi
[ "$run" = 1 ] || exit 0
labels=$(IFS='|'; echo "${packages[*]}")
cd build-tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=0 suppressions=$PWD/../tests/tsan.supp" \
  xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$(($(nproc) + 1))" -L "^($labels)\$"

#!/usr/bin/env bash
# Installs what is missing, builds the release edition of the program and opens its
# window (arguments are passed on, e.g. --autostart).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-app -G Ninja -DARDUN_DEVELOPER=OFF -DARDUN_TESTS=OFF >/dev/null
ninja -C build-app ardunai
exec ./build-app/src/cmd/ardunai/ardunai "$@"

#!/usr/bin/env bash
# Runs the page tests that matter for the desktop window inside the real program's WebKitGTK
# window, driven by WebKitWebDriver, on the X display given in DISPLAY (CI runs this under
# Xvfb with a screen bigger than the window), with a fresh data folder and the fake model
# services as providers:
#   xvfb-run -a -s "-screen 0 1920x1080x24" bash tests/window/run.sh
#   ARDUN_BUILD=dir ...                 (uses the developer build in build/ by default)
#   ARDUN_WINDOW_SHOTS=dir ...          (also saves pictures of the screen there)
# The program's automation mode exists in developer builds only. Every server listens on
# 127.0.0.1 and is stopped on every way out.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ARDUN_BUILD:-$ROOT/build}"
FAKE="$BUILD/tests/fakes/ardun-fake"
PROGRAM="$BUILD/src/cmd/ardunai/ardunai"

for bin in "$FAKE" "$PROGRAM"; do
  [[ -x "$bin" ]] || { echo "run.sh: $bin is missing (build the developer build first)" >&2; exit 1; }
done
command -v WebKitWebDriver >/dev/null || { echo "run.sh: WebKitWebDriver is missing (scripts/deps.sh installs webkit2gtk-driver)" >&2; exit 1; }
command -v xdotool >/dev/null || { echo "run.sh: xdotool is missing (scripts/deps.sh)" >&2; exit 1; }
[[ -n "${DISPLAY:-}" ]] || { echo "run.sh: no X display (run under xvfb-run)" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ardun-window-run-XXXXXX")"
PIDS=""

# The helpers that stop a server and read its address.
source "$ROOT/tests/servers.sh"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  for pid in $PIDS; do stop "$pid"; done
  if [[ $rc -ne 0 && -s "$WORK/fake.err" ]]; then
    echo "---- fake.err (last lines)" >&2
    tail -n 40 "$WORK/fake.err" >&2
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$WORK/files"
# The chat's model: echoes what it is sent. The second takes only one key, so a provider
# configured without it fails the way a model error reaches the chat.
"$FAKE" openai --echo >"$WORK/fake.out" 2>"$WORK/fake.err" &
PIDS="$PIDS $!"
export ARDUN_FAKE_URL ARDUN_FAKE_KEYED_URL
ARDUN_FAKE_URL="$(first_line "$WORK/fake.out" "$!")" || { echo "run.sh: the fake did not start" >&2; exit 1; }
"$FAKE" openai --key sk-window-good-key >"$WORK/keyed.out" 2>>"$WORK/fake.err" &
PIDS="$PIDS $!"
ARDUN_FAKE_KEYED_URL="$(first_line "$WORK/keyed.out" "$!")" || { echo "run.sh: the keyed fake did not start" >&2; exit 1; }
# A service that fails in the middle of every reply, with an error object inside the stream.
"$FAKE" openai --text "The first half of an answer that" --error-after 4 --error-text "Overloaded" >"$WORK/cut.out" 2>>"$WORK/fake.err" &
PIDS="$PIDS $!"
export ARDUN_FAKE_CUT_URL
ARDUN_FAKE_CUT_URL="$(first_line "$WORK/cut.out" "$!")" || { echo "run.sh: the cutting fake did not start" >&2; exit 1; }

export ARDUN_WINDOW_PROGRAM="$PROGRAM" ARDUN_WINDOW_FILES="$WORK/files"
# Each test file starts its own program with a data folder and home of its own under here.
TMPDIR="$WORK" node --test --test-concurrency=1 "$ROOT"/tests/window/*.test.mjs
echo "run.sh: window tests passed"

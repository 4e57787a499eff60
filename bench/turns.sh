#!/usr/bin/env bash
# Memory over many chat turns: the resident size of the back end before and
# after TURNS chat turns (default 200), each a "Send" through the loopback RPC
# server to the echoing fake model service, from CLIENTS callers at once
# (default 4, as the page and the widget keep several connections). Runs the
# program's core as built (malloc limited to a few shared arenas) and, as the
# floor in the same run, the same core with one malloc arena
# (MALLOC_ARENA_MAX=1), then the same with glibc's own limit (eight arenas a
# core), which is what the program had before it set one.
#
#   bench/turns.sh [BUILD-DIR] [TURNS] [CLIENTS]
#
# BUILD-DIR is a developer build holding src/cmd/devserver/ardun-devserver
# (the program's core behind the same RPC server the widget talks to) and
# tests/fakes/ardun-fake (`ninja -C build ardun-devserver ardun-fake`).
# Every server listens on 127.0.0.1 and works in a temporary folder.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
turns=${2:-200}
clients=${3:-4}
DEVSERVER=$build/src/cmd/devserver/ardun-devserver
FAKE=$build/tests/fakes/ardun-fake
for p in "$DEVSERVER" "$FAKE"; do
  [ -x "$p" ] || { echo "no program at $p" >&2; exit 1; }
done
source "$ROOT/tests/servers.sh"

work=$(mktemp -d)
fake_pid="" dev_pid=""
cleanup() {
  stop "$dev_pid"
  stop "$fake_pid"
  rm -rf "$work"
}
trap cleanup EXIT

"$FAKE" openai --echo >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
fake_url=$(first_line "$work/fake.out" "$fake_pid") || { echo "the fake did not start" >&2; exit 1; }

url="" token=""
# One bound call: METHOD with the JSON argument array ARGS; prints the reply.
api() {
  curl -sS --fail -X POST -H "Content-Type: application/json" -H "X-Dev-Token: $token" \
    --data "$2" "$url/api/$1"
}

rss_mb() { awk '/^VmRSS:/{printf "%.1f", $2/1024}' "/proc/$1/status"; }

# Starts the core with the environment given as arguments, points it at the
# fake, and runs the turns; prints one line of figures.
run() {
  local label=$1; shift
  rm -rf "$work/data" "$work/home" && mkdir -p "$work/data" "$work/home"
  env "$@" HOME="$work/home" ARDUN_DATA_DIR="$work/data" "$DEVSERVER" \
    >"$work/dev.out" 2>"$work/dev.err" &
  dev_pid=$!
  url=$(first_line "$work/dev.out" "$dev_pid") || { echo "the core did not start" >&2; cat "$work/dev.err" >&2; exit 1; }
  url=${url%/}
  for _ in $(seq 100); do [ -s "$work/data/dev-token" ] && break; sleep 0.1; done
  token=$(cat "$work/data/dev-token")
  api ConfigureProvider "[\"lmstudio\", {\"enabled\": true, \"baseUrl\": \"$fake_url\", \"defaultModel\": \"fake-model\"}]" >/dev/null
  api UpdateSettings '[{"router": {"strategy": "fixed", "provider": "lmstudio", "model": "fake-model", "allowCloud": false}}]' >/dev/null
  api CompleteSetup '["Tester", "Ardun", "light", "", false]' >/dev/null
  # A few turns first, so what every process keeps anyway (caches, the first
  # connection) is in the starting figure.
  local reply
  reply=$(api Send '[{"text": "Warm up."}]')
  case "$reply" in
    *'"messageId"'*) ;;
    *) echo "a chat turn did not answer: $reply" >&2; exit 1 ;;
  esac
  local before t0 t1 after
  before=$(rss_mb "$dev_pid")
  t0=$(date +%s%N)
  local callers=()
  for c in $(seq "$clients"); do
    (
      conv=""
      for i in $(seq $(( turns / clients ))); do
        reply=$(api Send "[{\"conv\": \"$conv\", \"text\": \"Turn $i of caller $c: tell me something about the number $i.\"}]")
        [ -n "$conv" ] || conv=$(printf '%s' "$reply" | sed -n 's/.*"conv":"\([^"]*\)".*/\1/p')
      done
    ) &
    callers+=($!)
  done
  wait "${callers[@]}"
  t1=$(date +%s%N)
  sleep 1
  after=$(rss_mb "$dev_pid")
  printf '  %-34s %7s MB → %7s MB  (%+.1f MB), %d turns in %.1f s\n' "$label" "$before" "$after" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN{print a - b}')" "$(( turns / clients * clients ))" \
    "$(awk -v a="$t1" -v b="$t0" 'BEGIN{print (a - b) / 1e9}')"
  stop "$dev_pid"
  dev_pid=""
}

echo "resident size of the core over $turns chat turns from $clients callers at once:"
run "as built (a few shared arenas)"
run "floor: one arena" MALLOC_ARENA_MAX=1
run "glibc's default (8 arenas a core)" MALLOC_ARENA_MAX=$(( 8 * $(getconf _NPROCESSORS_ONLN) ))

#!/usr/bin/env bash
# Runs the page tests in Chromium against the development server on a fresh
# data folder, with the echoing fake model service as its only provider.
#   bash tests/e2e/run.sh            (uses the developer build in build/)
#   ARDUN_BUILD=dir bash tests/e2e/run.sh
#   ARDUN_E2E_SHOTS=dir bash tests/e2e/run.sh   (also saves pictures of the page there)
# Both servers listen on 127.0.0.1 at random ports and are stopped on every
# way out.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ARDUN_BUILD:-$ROOT/build}"
FAKE="$BUILD/tests/fakes/ardun-fake"
DEVSERVER="$BUILD/src/cmd/devserver/ardun-devserver"
E2E="$ROOT/tests/e2e"

for bin in "$FAKE" "$DEVSERVER"; do
  [[ -x "$bin" ]] || { echo "run.sh: $bin is missing (build the developer build first)" >&2; exit 1; }
done
[[ -x /usr/bin/chromium ]] || { echo "run.sh: /usr/bin/chromium is missing (scripts/deps.sh)" >&2; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/ardun-e2e-run-XXXXXX")"
FAKE_PID=""
DEV_PID=""
EXTRA_PIDS=""

# The helpers that stop a server and read its address.
source "$ROOT/tests/servers.sh"

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop "$DEV_PID"
  stop "$FAKE_PID"
  for pid in $EXTRA_PIDS; do stop "$pid"; done
  if [[ $rc -ne 0 ]]; then
    for log in fake.err devserver.err; do
      [[ -s "$WORK/$log" ]] && { echo "---- $log (last lines)" >&2; tail -n 40 "$WORK/$log" >&2; }
    done
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$WORK/data" "$WORK/home" "$WORK/files" "$WORK/tmp"

"$FAKE" openai --echo --tool-path "$WORK/files/notes.txt" >"$WORK/fake.out" 2>"$WORK/fake.err" &
FAKE_PID=$!
FAKE_URL="$(first_line "$WORK/fake.out" "$FAKE_PID")" || { echo "run.sh: the fake did not start" >&2; exit 1; }

# The provider cards' fakes: an OpenAI-compatible service that takes only one key, and an
# Ollama whose model installs report their progress over a few seconds.
"$FAKE" openai --key sk-e2e-good-key >"$WORK/keyed.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
export ARDUN_FAKE_KEYED_URL ARDUN_FAKE_OLLAMA_URL
ARDUN_FAKE_KEYED_URL="$(first_line "$WORK/keyed.out" "$!")" || { echo "run.sh: the keyed fake did not start" >&2; exit 1; }
"$FAKE" ollama --delay-ms 1100 >"$WORK/ollama.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
ARDUN_FAKE_OLLAMA_URL="$(first_line "$WORK/ollama.out" "$!")" || { echo "run.sh: the Ollama fake did not start" >&2; exit 1; }

# The online services of the integrations, hub and account pages: the hosted account project
# with one user, a Telegram bot and the WhatsApp Cloud API, all on loopback; the hub reaches the
# last two through the development server's environment. The fake MCP server is started by the
# connectors the tests save.
NET="$BUILD/tests/fakes/ardun-fake-net"
export ARDUN_FAKE_MCP="$BUILD/tests/fakes/ardun-fake-mcp"
export ARDUN_FAKE_ACCOUNT_URL ARDUN_DEV_TELEGRAM_URL ARDUN_DEV_GRAPH_URL
export ARDUN_FAKE_EMAIL="ana@example.com" ARDUN_FAKE_PASSWORD="Correct-Horse-42"
export ARDUN_FAKE_BOT_TOKEN="123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr" ARDUN_FAKE_WA_TOKEN="EAAG-fake-graph-token-e2e"
"$NET" account --email "$ARDUN_FAKE_EMAIL" --password "$ARDUN_FAKE_PASSWORD" --name "Ana Lee" >"$WORK/account.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
ARDUN_FAKE_ACCOUNT_URL="$(first_line "$WORK/account.out" "$!")" || { echo "run.sh: the account fake did not start" >&2; exit 1; }
"$NET" telegram --token "$ARDUN_FAKE_BOT_TOKEN" >"$WORK/telegram.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
ARDUN_DEV_TELEGRAM_URL="$(first_line "$WORK/telegram.out" "$!")" || { echo "run.sh: the Telegram fake did not start" >&2; exit 1; }
"$NET" graph --token "$ARDUN_FAKE_WA_TOKEN" >"$WORK/graph.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
ARDUN_DEV_GRAPH_URL="$(first_line "$WORK/graph.out" "$!")" || { echo "run.sh: the Graph fake did not start" >&2; exit 1; }
# The picture services of the creation studio: one small PNG for every request.
"$FAKE" media >"$WORK/media.out" 2>>"$WORK/fake.err" &
EXTRA_PIDS="$EXTRA_PIDS $!"
export ARDUN_FAKE_MEDIA_URL
ARDUN_FAKE_MEDIA_URL="$(first_line "$WORK/media.out" "$!")" || { echo "run.sh: the media fake did not start" >&2; exit 1; }

# HOME is a fresh folder too, so nothing of the machine's user is read or written.
HOME="$WORK/home" ARDUN_DATA_DIR="$WORK/data" "$DEVSERVER" >"$WORK/devserver.out" 2>"$WORK/devserver.err" &
DEV_PID=$!
DEV_URL="$(first_line "$WORK/devserver.out" "$DEV_PID")" || { echo "run.sh: the development server did not start" >&2; exit 1; }
# Its token is in an owner-only file in the data folder (the second line names it).
export ARDUN_DEV_TOKEN_FILE="$WORK/data/dev-token"
for _ in $(seq 1 100); do [[ -s "$ARDUN_DEV_TOKEN_FILE" ]] && break; sleep 0.1; done
echo "run.sh: fake model service at $FAKE_URL, development server at $DEV_URL"

cd "$E2E"
npm ci --no-audit --no-fund --loglevel=error
ARDUN_DEV_URL="$DEV_URL" node configure.mjs "$FAKE_URL" "$WORK/files"
# Chromium's profile goes under the work folder, so an interrupted run leaves none behind.
TMPDIR="$WORK/tmp" ARDUN_DEV_URL="$DEV_URL" \
  ARDUN_DEV_REMINDER_WHEN="${ARDUN_DEV_REMINDER_WHEN:-in 5 seconds}" npm test
[[ -f "$WORK/files/notes.txt" ]] || { echo "run.sh: the approved tool call wrote no notes.txt" >&2; exit 1; }
echo "run.sh: page tests passed"

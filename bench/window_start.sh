#!/usr/bin/env bash
# Whole-process start of the desktop window: time from starting the process to
# the page's first report, and the proportional memory (Pss) of the UI, web and
# network processes after 10 s idle. Measures in the same run, so a loaded
# machine shows in all three: the floor (`webview_probe --bare`: the same web
# view, hardware acceleration off as the program sets it, showing one still
# page of its own from memory), the probe showing the program's own start page
# without the back end, and the real program.
#
#   bench/window_start.sh [BUILD-DIR] [RUNS]
#
# BUILD-DIR is a developer build holding src/cmd/ardunai/ardunai (its test
# hooks report the page's progress) and src/webview/webview_probe (default
# build; `ninja -C build ardunai webview_probe`); RUNS defaults to 5. The
# program reports twice: "loaded" when the start page's first module runs, and
# "init" when the page's first call through the bound object (Init, which waits
# for the core) has answered. Without a display the script runs itself under
# xvfb-run.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
idle=${IDLE_SECONDS:-10}
program=$build/src/cmd/ardunai/ardunai
probe=$build/src/webview/webview_probe
for p in "$program" "$probe"; do
  [ -x "$p" ] || { echo "no program at $p" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" "$runs"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts WHAT (probe or program) with a fresh profile and data folder; sets pid
# and writes the milliseconds from start to each awaited report line to
# $work/ms (not printed: a command substitution would lose pid).
start_once() {
  local what=$1 out="$work/out.$2" t0 line first="" second=""
  rm -rf "$work/profile" "$work/data" "$work/rt"
  mkdir -p "$work/rt" && chmod 700 "$work/rt"
  t0=$(date +%s%N)
  if [ "$what" = bare ]; then
    "$probe" --bare --profile "$work/profile" >"$out" 2>"$work/err.$2" &
  elif [ "$what" = probe ]; then
    "$probe" --profile "$work/profile" >"$out" 2>"$work/err.$2" &
  else
    ARDUN_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/rt" ARDUN_TEST_HOOKS=1 \
      ARDUN_NO_DIALOG=1 "$program" >"$out" 2>"$work/err.$2" &
  fi
  pid=$!
  for _ in $(seq 1200); do
    if [ "$what" != program ]; then
      first=$(awk '/^ready /{print $2; exit}' "$out")
      second=$first
    else
      # The later line first: once it is there, the earlier one is too.
      second=$(awk '/^hook [0-9]+ init/{print $2; exit}' "$out")
      first=$(awk '/^hook [0-9]+ loaded/{print $2; exit}' "$out")
    fi
    [ -n "$second" ] && break
    sleep 0.05
  done
  [ -n "$second" ] || { echo "$what: the page did not report within 60 s" >&2; cat "$work/err.$2" >&2; exit 1; }
  echo "$(( (first - t0) / 1000000 )) $(( (second - t0) / 1000000 ))" >"$work/ms"
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# "Pss/Rss" in MB; Pss shares the libraries out fairly, Rss counts them whole.
pss_mb() {
  awk '/^Rss:/{r=$2} /^Pss:/{p=$2} END{printf "%.1f/%.1f", p/1024, r/1024}' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo "?"
}

summary() {  # label, then numbers
  local label=$1; shift
  local sorted n
  sorted=$(printf '%s\n' "$@" | sort -n)
  n=$#
  echo "  $label: $(echo $sorted)  (min $(echo "$sorted" | head -1), median $(echo "$sorted" | sed -n "$(( (n + 1) / 2 ))p"), max $(echo "$sorted" | tail -1))"
}

memory() {
  local what=$1 web="" net=""
  start_once "$what" mem
  sleep "$idle"
  for child in $(pgrep -P "$pid"); do
    case "$(cat "/proc/$child/comm")" in
      WebKitWebProces*) web="$web $child" ;;
      WebKitNetworkPr*) net="$net $child" ;;
    esac
  done
  echo "  $what: UI $(pss_mb "$pid")$(for p in $web; do echo -n "  web $(pss_mb "$p")"; done)$(for p in $net; do echo -n "  network $(pss_mb "$p")"; done)"
  stop
}

bare_t=() probe_t=() loaded_t=() init_t=()
for i in $(seq "$runs"); do
  start_once bare "b$i"; read -r a _ <"$work/ms"; bare_t+=("$a"); stop
  start_once probe "p$i"; read -r a _ <"$work/ms"; probe_t+=("$a"); stop
  start_once program "a$i"; read -r a b <"$work/ms"; loaded_t+=("$a"); init_t+=("$b"); stop
done
echo "start to page report (ms), $runs runs each, interleaved:"
summary "floor: bare web view, page shown" "${bare_t[@]}"
summary "probe, first module runs" "${probe_t[@]}"
summary "ardunai, first module runs" "${loaded_t[@]}"
summary "ardunai, first bound call answered" "${init_t[@]}"
echo "Pss/Rss after ${idle} s idle (MB):"
memory bare
memory probe
memory program

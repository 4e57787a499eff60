#!/usr/bin/env bash
# Whole-process start of the desktop window: time from starting the process to
# the page's first report (its first module calling the bound object), and the
# proportional memory (Pss) of the UI, web and network processes after 10 s idle.
#
#   bench/window_start.sh [PROBE] [RUNS]
#
# PROBE defaults to build/src/webview/webview_probe (build it with
# `ninja -C build webview_probe`); RUNS defaults to 5. Without a display the
# script runs itself under xvfb-run.
set -euo pipefail

probe=${1:-build/src/webview/webview_probe}
runs=${2:-5}
idle=${IDLE_SECONDS:-10}
[ -x "$probe" ] || { echo "no probe program at $probe" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a "$0" "$probe" "$runs"
fi

work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the probe with a fresh profile; sets pid and prints the milliseconds
# from start to the page's first report.
start_once() {
  local out="$work/out.$1" t0 ready
  rm -rf "$work/profile"
  t0=$(date +%s%N)
  "$probe" --profile "$work/profile" >"$out" 2>"$work/err.$1" &
  pid=$!
  for _ in $(seq 600); do
    ready=$(awk '/^ready /{print $2; exit}' "$out")
    [ -n "$ready" ] && break
    sleep 0.05
  done
  [ -n "$ready" ] || { echo "the page did not report within 30 s" >&2; cat "$work/err.$1" >&2; exit 1; }
  echo $(( (ready - t0) / 1000000 ))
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

times=()
for i in $(seq "$runs"); do
  times+=("$(start_once "$i")")
  stop
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "start to first page report (ms), $runs runs: $(echo $sorted | tr '\n' ' ')"
echo "  min $(echo "$sorted" | head -1)  median $(echo "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")  max $(echo "$sorted" | tail -1)"

start_once mem >/dev/null
sleep "$idle"
web="" net=""
for child in $(pgrep -P "$pid"); do
  case "$(cat "/proc/$child/comm")" in
    WebKitWebProces*) web="$web $child" ;;
    WebKitNetworkPr*) net="$net $child" ;;
  esac
done
echo "Pss/Rss after ${idle} s idle (MB): UI $(pss_mb "$pid")$(for p in $web; do echo -n "  web $(pss_mb "$p")"; done)$(for p in $net; do echo -n "  network $(pss_mb "$p")"; done)"
stop

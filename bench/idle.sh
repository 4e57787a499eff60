#!/usr/bin/env bash
# Idle cost of the desktop program against the bare web view, in one run: the
# program with setup done, its window and its floating widget both on screen,
# and the probe window showing one still page of its own, side by side on the
# same X server. After both have settled, the CPU time (user + system) and the
# wake-ups (context switches of every thread) of each process of both trees
# are counted over the same interval: the program's UI process, its web and
# network processes, the widget process and the widget's own web processes.
#
#   bench/idle.sh [BUILD-DIR] [SECONDS]
#
# BUILD-DIR is a developer build holding src/cmd/ardunai/ardunai and
# src/webview/webview_probe (measure a Release one: -DCMAKE_BUILD_TYPE=Release
# -DARDUN_DEVELOPER=ON, no sanitizer); SECONDS defaults to 60, the settling
# before the count to SETTLE_SECONDS=15, and WIDGET_SHOW (below) picks when
# the widget shows. Without a display the script runs
# itself under xvfb-run. Prefix it with `taskset -c 2-7` on a shared machine.
set -euo pipefail

build=${1:-build}
seconds=${2:-60}
settle=${SETTLE_SECONDS:-15}
# "always": the widget shows beside the open window; "minimized" (the default
# setting) keeps it hidden while the window is open.
widget_show=${WIDGET_SHOW:-always}
program=$build/src/cmd/ardunai/ardunai
probe=$build/src/webview/webview_probe
for p in "$program" "$probe"; do
  [ -x "$p" ] || { echo "no program at $p" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed to mark the set-up done" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$build" "$seconds"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/rt" && chmod 700 "$work/rt"
run_program() {
  ARDUN_DATA_DIR="$work/data" XDG_RUNTIME_DIR="$work/rt" ARDUN_TEST_HOOKS=1 ARDUN_NO_DIALOG=1 \
    "$program" >"$work/out" 2>"$work/err" &
  pids+=($!)
}
wait_for() {  # seconds, then a command that succeeds when done
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_init() { grep -q '^hook [0-9]* init' "$work/out"; }

# A first start creates the database; the settings then say the set-up is done
# and the widget shows beside the open window.
run_program
wait_for 60 has_init || { echo "the program did not start" >&2; cat "$work/err" >&2; exit 1; }
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'
sqlite3 "$work/data/ardun.db" "INSERT INTO kv(k, v, updated) VALUES('settings.v1',
  '{\"setupDone\":true,\"widgetEnabled\":true,\"widgetShow\":\"$widget_show\",\"startWithOS\":false}', 0)
  ON CONFLICT(k) DO UPDATE SET v = json_patch(v, excluded.v);"

"$probe" --bare --profile "$work/profile" >"$work/probe.out" 2>"$work/probe.err" &
pids+=($!); probe_pid=$!
: >"$work/out"
rm -f "$work/data/test-widget-hits.json"
run_program; main_pid=${pids[-1]}
wait_for 60 grep -q '^ready' "$work/probe.out" || { echo "the probe did not start" >&2; exit 1; }
wait_for 60 has_init || { echo "the program did not start" >&2; cat "$work/err" >&2; exit 1; }
# The widget's page has sent its hit areas once it shows.
if [ "$widget_show" = always ]; then
  wait_for 60 test -s "$work/data/test-widget-hits.json" || { echo "the widget did not show" >&2; exit 1; }
fi
sleep "$settle"

# "PID ROLE" for every process of a tree, the root first; SIDE is main, widget
# or probe (a process started with --widget opens the widget side).
tree() {
  local pid=$1 side=$2 comm c
  comm=$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)
  case "$comm" in
    WebKitWebProces*) comm=web ;;
    WebKitNetworkPr*) comm=network ;;
    *) if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- ' --widget'; then
         side=widget; comm=UI
       elif [ "$pid" = "$main_pid" ] || [ "$pid" = "$probe_pid" ]; then comm=UI
       fi ;;
  esac
  echo "$pid $side-$comm"
  for c in $(pgrep -P "$pid"); do tree "$c" "$side"; done
}
# "PID CPU-TICKS WAKE-UPS" of a process: user + system time of the whole
# process, and the context switches of its threads as "TID:COUNT,…" (a thread
# that ends within the interval takes its count along, one that starts counts
# from zero).
sample() {
  local pid=$1 ticks wakes
  ticks=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$pid/stat" 2>/dev/null) || return 0
  wakes=$(for f in /proc/"$pid"/task/*/status; do
      awk -v f="$f" '/^(non)?voluntary_ctxt_switches/{n += $2} END{split(f, a, "/"); printf "%s:%d,", a[5], n}' "$f" 2>/dev/null
    done)
  echo "$pid $ticks ${wakes:-none}"
}
# The wake-ups between two thread lists of `sample`.
wakes_between() {
  awk -v a="$1" -v b="$2" 'BEGIN{
    n = split(a, x, ","); for (i = 1; i <= n; i++) if (split(x[i], kv, ":") == 2) before[kv[1]] = kv[2]
    n = split(b, y, ","); for (i = 1; i <= n; i++) if (split(y[i], kv, ":") == 2) sum += kv[2] - before[kv[1]]
    print sum + 0 }'
}

hz=$(getconf CLK_TCK)
calc() { awk "BEGIN{printf \"%.${2:-2}f\", $1}"; }  # expression, decimals
declare -A t0 w0 name
while read -r p r; do
  read -r _ t w < <(sample "$p") || continue
  t0[$p]=$t; w0[$p]=$w; name[$p]=$r
done < <(tree "$main_pid" main; tree "$probe_pid" probe)
sleep "$seconds"
echo "idle for ${seconds} s after ${settle} s of settling (CPU seconds, wake-ups):"
declare -A cpu wake
for p in "${!t0[@]}"; do
  read -r _ t w < <(sample "$p") || { t=${t0[$p]}; w=${w0[$p]}; }
  cpu[$p]=$((t - t0[$p])); wake[$p]=$(wakes_between "${w0[$p]}" "$w")
done
for side in main widget probe; do
  for p in "${!name[@]}"; do
    case "${name[$p]}" in "$side-"*) ;; *) continue ;; esac
    printf '  %-16s %8.2f s %9d\n' "${name[$p]}" "$(calc "${cpu[$p]} / $hz")" "${wake[$p]}"
  done
done
if [ -n "${IDLE_THREADS:-}" ]; then
  echo "threads with more than ${seconds} wake-ups (about one a second):"
  for p in "${!t0[@]}"; do
    read -r _ _ w < <(sample "$p") || continue
    awk -v a="${w0[$p]}" -v b="$w" -v limit="$seconds" 'BEGIN{
      n = split(a, x, ","); for (i = 1; i <= n; i++) if (split(x[i], kv, ":") == 2) before[kv[1]] = kv[2]
      n = split(b, y, ","); for (i = 1; i <= n; i++) if (split(y[i], kv, ":") == 2 && kv[2] - before[kv[1]] > limit) print kv[1], kv[2] - before[kv[1]] }' |
      while read -r tid n; do
        printf '  %-16s %-16s %9d\n' "${name[$p]}" "$(cat "/proc/$p/task/$tid/comm" 2>/dev/null)" "$n"
      done
  done
fi
sum() {  # program|probe → "ticks wakes"
  local t=0 w=0 p
  for p in "${!name[@]}"; do
    case "$1:${name[$p]}" in program:main-*|program:widget-*|probe:probe-*) ;; *) continue ;; esac
    t=$((t + cpu[$p])); w=$((w + wake[$p]))
  done
  echo "$t $w"
}
read -r pt pw < <(sum program)
read -r ft fw < <(sum probe)
share() { calc "100 * $1 / $hz / $seconds"; }
echo "program, every process: $(calc "$pt / $hz") s CPU ($(share "$pt") % of one core), $pw wake-ups"
echo "probe (the floor):      $(calc "$ft / $hz") s CPU ($(share "$ft") % of one core), $fw wake-ups"
if [ "$ft" -gt 0 ]; then
  echo "ratio: $(calc "$pt / $ft" 1)x CPU, $(calc "$pw / ($fw > 0 ? $fw : 1)" 1)x wake-ups"
fi

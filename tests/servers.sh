# Shell helpers of the test scripts that start servers of their own (sourced, not run).

# Stops one process: TERM, then up to 10 s for it to end, then KILL.
stop() {
  local pid="$1"
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The first line a server prints on standard output: its base URL.
first_line() {
  local file="$1" pid="$2" line=""
  for _ in $(seq 1 300); do
    if [[ -s "$file" ]]; then
      IFS= read -r line <"$file" || true
      [[ -n "$line" ]] && { printf '%s\n' "$line"; return 0; }
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

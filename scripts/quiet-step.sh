# shellcheck shell=bash
# A long step run quietly, sourced by ./run and scripts/install-deps.sh: the
# step's own output is appended to a log file, and on a terminal a ticker line
# in the demo's style ("building... 12 s elapsed") on standard error shows that
# it is alive; on failure the log's end and its name are shown.
#   quiet_step LOG LABEL COMMAND...
quiet_step() {
  local log=$1 label=$2 ticker="" status=0
  shift 2
  if [ -t 2 ]; then
    # A background job ignores Ctrl-C in a script: the ticker ends with the
    # shell that started it.
    (
      started=$(date +%s)
      while sleep 1 && kill -0 "$$" 2>/dev/null; do
        printf '\r\033[K%s... %d s elapsed' "$label" $(($(date +%s) - started)) >&2
      done
    ) &
    ticker=$!
  fi
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ -n "$ticker" ]; then
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    printf '\r\033[K' >&2
  fi
  if [ $status -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$label failed (exit status $status; the whole log: $log)" >&2
  fi
  return $status
}

# Sourced by the set-up scripts: each phase prints one line on the terminal
# and keeps its commands' output in build-logs/<name>.log, which is shown
# (its last 200 lines) when the phase fails.
LOG_DIR="${LOG_DIR:-$PWD/build-logs}"

# phase "<what it does>" <log name> command [args...]
phase() {
  local title="$1" log="$LOG_DIR/$2.log" start=$SECONDS rc=0
  shift 2
  mkdir -p "$LOG_DIR"
  printf '%s ... ' "$title"
  "$@" >"$log" 2>&1 </dev/null || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "done ($((SECONDS - start)) s)"
    return 0
  fi
  echo "FAILED (exit status $rc)"
  echo "---- last lines of $log:"
  tail -n 200 "$log"
  echo "---- full output: $log"
  exit "$rc"
}

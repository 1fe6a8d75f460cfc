# shellcheck shell=bash
# Sourced by the tests of the scripts' helpers. Each case runs a command as
# the phase "checked phase" in a bash of its own, as the scripts do, and is
# judged by what that bash printed and its exit status.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

# run_case <code> <command...> — runs <code> (definitions, sources) and then
# the phase with the command in a fresh bash under set -euo pipefail; sets
# `out` to what it printed and `rc` to its exit status.
run_case() {
  local code="$1"
  shift
  rc=0
  out="$(LOG_DIR="$scratch/logs" bash -c "set -euo pipefail; source '$here/scripts/phase.sh'; $code
phase 'checked phase' checked $*; echo 'script went on'" 2>&1)" || rc=$?
}

# judge <case> <expected: "fail", "pass" or "killed"> <ok: 1, or 0 for a
# check of the caller's that failed> [<the log as the phase's line names it>]
# — the phase's line names its log (by default the case's log,
# $scratch/logs/checked.log) before anything else; a failed phase must end the
# script, naming itself; a passing one must let it go on; a phase killed while
# it runs must have printed its line up to the log's name, and nothing after.
# Prints the verdict; counts wrong cases in `failures`. Bash's own pattern
# matching, rather than grep, whose failure to run would read as "no match".
judge() {
  local name="$1" expect="$2" ok="$3" line
  line="checked phase (log: ${4:-$scratch/logs/checked.log}) ... "
  if [ "$expect" = fail ]; then
    [ "$rc" -ne 0 ] || ok=0
    [[ $out == "$line"FAILED* ]] || ok=0
    [[ $out != *"script went on"* ]] || ok=0
  elif [ "$expect" = killed ]; then
    [ "$rc" -ne 0 ] || ok=0
    [[ $out == "$line" ]] || ok=0
  else
    [ "$rc" -eq 0 ] || ok=0
    [[ $out == "$line"done* ]] || ok=0
    [[ $out == *"script went on"* ]] || ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok: $name ($expect)"
  else
    echo "WRONG: $name: expected $expect, got exit status $rc and:"
    echo "    ${out//$'\n'/$'\n'    }"
    failures=$((failures + 1))
  fi
}

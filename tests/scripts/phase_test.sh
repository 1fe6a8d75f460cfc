#!/usr/bin/env bash
# The phase helper of the set-up scripts (scripts/phase.sh): a phase fails,
# naming itself, when any step of its command fails, also in the middle of a
# shell function, a pipeline or a command substitution, and passes only when
# every step passes.
# Each case runs in its own bash, as the scripts do; exits 1 if any case is
# wrong.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Steps that the cases run as the command of a phase.
# shellcheck disable=SC2016 # code for the bash of each case, which expands it
steps='
fails_in_the_middle() { echo first; false; echo "not reached"; }
fails_in_a_pipeline() { false | cat; echo "not reached"; }
fails_in_a_subshell() { (cd / && false); echo "not reached"; }
fails_in_a_nested_function() { fails_in_the_middle; echo "not reached"; }
fails_in_a_command_substitution() { got="$(fails_in_the_middle)"; echo "$got"; echo "not reached"; }
all_steps_pass() { true; echo "all passed"; }
'

failures=0
# check <command> <expected status: 0 or "fail"> — runs the phase "checked phase" with the command.
check() {
  local command="$1" expect="$2" out rc=0
  out="$(LOG_DIR="$scratch/logs" bash -c "set -euo pipefail; source '$here/scripts/phase.sh'; $steps
phase 'checked phase' checked $command; echo 'script went on'" 2>&1)" || rc=$?
  # Bash's own pattern matching rather than grep, whose failure to run would
  # read as "no match".
  local ok=1 log
  if [ "$expect" = fail ]; then
    [ "$rc" -ne 0 ] || ok=0
    [[ $out == "checked phase ... FAILED"* ]] || ok=0
    [[ $out != *"not reached"* && $out != *"script went on"* ]] || ok=0
  else
    [ "$rc" -eq 0 ] || ok=0
    [[ $out == "checked phase ... done"* ]] || ok=0
    [[ $out == *"script went on"* ]] || ok=0
    log="$(<"$scratch/logs/checked.log")"
    [[ $log == *"all passed"* ]] || ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok: $command ($expect)"
  else
    echo "WRONG: $command: expected $expect, got exit status $rc and:"
    echo "    ${out//$'\n'/$'\n'    }"
    failures=$((failures + 1))
  fi
}

check fails_in_the_middle fail
check fails_in_a_pipeline fail
check fails_in_a_subshell fail
check fails_in_a_nested_function fail
check fails_in_a_command_substitution fail
check false fail
check all_steps_pass 0
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# The phase helper of the set-up scripts (scripts/phase.sh): a phase fails,
# naming itself, when any step of its command fails, also in the middle of a
# shell function, a pipeline or a command substitution, and passes only when
# every step passes. Its line names its log as it starts: a phase still
# running (here killed, as by Ctrl-C or a CI job's limit) has named it.
# Each case runs in its own bash, as the scripts do; exits 1 if any case is
# wrong.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=phase_cases.sh
source "$(dirname "$0")/phase_cases.sh"

# Steps that the cases run as the command of a phase.
# shellcheck disable=SC2016 # code for the bash of each case, which expands it
steps='
fails_in_the_middle() { echo first; false; echo "not reached"; }
fails_in_a_pipeline() { false | cat; echo "not reached"; }
fails_in_a_subshell() { (cd / && false); echo "not reached"; }
fails_in_a_nested_function() { fails_in_the_middle; echo "not reached"; }
fails_in_a_command_substitution() { got="$(fails_in_the_middle)"; echo "$got"; echo "not reached"; }
all_steps_pass() { true; echo "all passed"; }
killed_while_running() { echo "into the log"; kill -KILL "$$" "$BASHPID"; }
'

# check <command> <expected: "fail" or "pass"> — a failing phase must also not
# have run past the failed step; a passing one must have run every step.
check() {
  local command="$1" expect="$2" ok=1
  run_case "$steps" "$command"
  if [ "$expect" = fail ]; then
    [[ $out != *"not reached"* ]] || ok=0
  else
    [[ "$(<"$scratch/logs/checked.log")" == *"all passed"* ]] || ok=0
  fi
  judge "$command" "$expect" "$ok"
}

check fails_in_the_middle fail
check fails_in_a_pipeline fail
check fails_in_a_subshell fail
check fails_in_a_nested_function fail
check fails_in_a_command_substitution fail
check false fail
check all_steps_pass pass

# check_killed <case> <code run before the phase> <the log as the line names it>
check_killed() {
  local ok=1
  run_case "$steps$2" killed_while_running
  [[ "$(<"$scratch/logs/checked.log")" == "into the log" ]] || ok=0
  judge "$1" killed "$ok" "$3"
}

check_killed "log named while the phase runs" "" "$scratch/logs/checked.log"
check_killed "log inside the current folder named relative to it" "cd '$scratch'" "logs/checked.log"
[ "$failures" -eq 0 ]

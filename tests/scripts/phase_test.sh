#!/usr/bin/env bash
# The phase helper of the set-up scripts (scripts/phase.sh): a phase fails,
# naming itself, when any step of its command fails, also in the middle of a
# shell function, a pipeline or a command substitution, and passes only when
# every step passes.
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
[ "$failures" -eq 0 ]

#!/usr/bin/env bash
# Sourced by the set-up scripts: each phase prints one line on the terminal
# and keeps its commands' output in build-logs/<name>.log, which the line
# names as the phase starts (so that whoever waits for a long phase can look
# at it meanwhile) and which is shown (its last 200 lines) when the phase
# fails. Run rather than sourced, it prints its usage.
LOG_DIR="${LOG_DIR:-$PWD/build-logs}"

# phase "<what it does>" <log name> command [args...]
#
# The command may be a shell function of several steps: the phase fails when
# any step fails that bash's errexit acts on. It runs in a subshell with
# errexit and pipefail switched on, and inherit_errexit too, so that a step
# inside $(...) stops the command substitution and fails the assignment that
# holds it. That subshell is a plain command, never the left side of `||` nor
# the condition of an `if`: there bash ignores `set -e` for everything the
# command runs, and a function would carry on past a failed step and return
# the status of its last one. For the same reason call phase itself as a
# plain command.
#
# Bash's errexit never acts on some places, whatever the phase does: the
# left side of `&&` or `||` (in `a && b; c` a failing a is passed over and c
# runs), a command negated with `!`, the condition of an `if` or `while`, and
# a command substitution in `local x=$(...)` or in another command's
# arguments. A step in one of those places does not fail the phase, so the
# scripts keep their steps out of them. The lint phase of scripts/test.sh
# (shellcheck with the checks in .shellcheckrc) flags a function run in them
# and a command substitution whose status is lost; a plain command on the
# left of `&&` or `||` it does not flag.
phase() {
  local title="$1" log="$LOG_DIR/$2.log" start=$SECONDS rc errexit=0
  shift 2
  mkdir -p "$LOG_DIR"
  # The log as the user would type it: relative to the current folder when
  # it is inside it.
  printf '%s (log: %s) ... ' "$title" "${log#"$PWD"/}"
  case $- in *e*) errexit=1 ;; esac
  set +e
  (set -euo pipefail; shopt -s inherit_errexit; "$@") >"$log" 2>&1 </dev/null
  rc=$?
  if [ "$errexit" -eq 1 ]; then set -e; fi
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

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage() {
    cat <<'TEXT'
usage: source scripts/phase.sh   (in a bash script; not a command of its own)

The phase helper of scripts/run.sh and scripts/test.sh. Sourced, it defines

  phase "<what it does>" <log name> command [args...]

which prints "<what it does> (log: <log>) ... " as the phase starts, runs the
command under errexit and pipefail with its output in $LOG_DIR/<log name>.log,
and then prints "done (<seconds> s)", or, when any step of the command
fails, "FAILED", the last 200 lines of the log, and exits with the
command's status.

Environment: LOG_DIR, the folder of the logs (default: build-logs in the
current folder, as the helper is sourced).
TEXT
  }
  case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
fi

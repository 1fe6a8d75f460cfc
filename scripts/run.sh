#!/usr/bin/env bash
# The main job on a fresh machine (usage below).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [EXAMPLE_OPTION...]

The main job on a fresh machine: installs the Debian packages that are missing
(scripts/install-deps.sh), builds the Python modules (scripts/build.sh release
--modules: into build/, without the C++ tests and benchmark tools), then runs
examples/decode_step.py with Debian's /usr/bin/python3: it decodes a few
tokens through a transformer decoder layer with both operators, checked
against PyTorch on the CPU, and prints the timings.

The set-up prints one line per phase, which names the phase's log
(build-logs/<phase>.log); a phase that fails shows the last 200 lines of its
log and ends the script with its exit status. Installing needs root, or sudo,
only when a package is missing.

  EXAMPLE_OPTION  passed to examples/decode_step.py, e.g. --tokens 64 (below)
  -h, --help      this text

Environment: LOG_DIR, the folder of the set-up's logs (default build-logs).
The example runs on the modules built here, whatever VANTREL_BUILD says.
TEXT
  echo
  echo "The example's options:"
  /usr/bin/python3 examples/decode_step.py --help
}

for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    *) ;;
  esac
done

source scripts/phase.sh
phase "installing packages" install scripts/install-deps.sh
phase "building the Python modules (release)" build-release scripts/build.sh release --modules
echo "running examples/decode_step.py"
VANTREL_BUILD="$PWD/build" exec /usr/bin/python3 examples/decode_step.py "$@"

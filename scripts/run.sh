#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and runs
# one decoding step of a transformer layer through both operators (pass
# arguments through to the example, e.g. --tokens 64).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
if [ -f examples/decode_step.py ]; then
  PYTHONPATH="$PWD/build/python" exec /usr/bin/python3 examples/decode_step.py "$@"
fi
# Until the example exists: the platform's self-check and overhead figures.
ctest --test-dir build -R platform_tests --output-on-failure
exec build/bench_platform

#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and
# decodes a few tokens through a transformer decoder layer with both
# operators, checked against PyTorch on the CPU. Arguments go to the example
# (e.g. --tokens 64; --help lists them). Set-up output goes to build-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase.sh
phase "installing packages" install scripts/install-deps.sh
phase "building (release)" build-release scripts/build.sh release
echo "running examples/decode_step.py"
exec /usr/bin/python3 examples/decode_step.py "$@"

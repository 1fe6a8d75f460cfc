#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds, and
# decodes a few tokens through a transformer decoder layer with both
# operators, checked against PyTorch on the CPU. Arguments go to the example
# (e.g. --tokens 64; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
exec /usr/bin/python3 examples/decode_step.py "$@"

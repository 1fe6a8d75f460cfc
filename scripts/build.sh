#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize|converted]
#   release  (default) build/: the Python modules, C++ tests and benchmarks
#   sanitize build-sanitize/: ASan + UBSan, checked mode, C++ tests only
#   converted build-converted/: binary16 arithmetic through single precision
#            even on a CPU with binary16 instructions, C++ tests only
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
jobs="$(nproc)"
case "$kind" in
  release)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build -j"$jobs"
    ;;
  sanitize)
    cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=ON -DVANTREL_PYTHON=OFF >/dev/null
    cmake --build build-sanitize -j"$jobs"
    ;;
  converted)
    cmake -S . -B build-converted -DCMAKE_BUILD_TYPE=Release -DVANTREL_HALF_CONVERTED=ON -DVANTREL_PYTHON=OFF >/dev/null
    cmake --build build-converted -j"$jobs"
    ;;
  *)
    echo "usage: $0 [release|sanitize|converted]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize] [CMake options]
#   release  (default) build/: the Python modules, C++ tests and benchmarks
#   sanitize build-sanitize/: ASan + UBSan, checked mode, C++ tests only
# CMake options (e.g. -DVANTREL_WERROR=ON) are added to the configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
jobs="$(nproc)"
case "$kind" in
  release)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build build -j"$jobs"
    ;;
  sanitize)
    cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=ON -DVANTREL_PYTHON=OFF "$@" >/dev/null
    cmake --build build-sanitize -j"$jobs"
    ;;
  *)
    echo "usage: $0 [release|sanitize]" >&2
    exit 2
    ;;
esac

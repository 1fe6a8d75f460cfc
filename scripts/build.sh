#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize|asan] [CMake options]
#   release  (default) build/: the Python modules, C++ tests and benchmarks
#   sanitize build-sanitize/: ASan + UBSan, checked mode, C++ tests only
#   asan     build-asan/: ASan alone, checked mode, with the Python modules
#            (scripts/test-asan.sh runs the Python suite on it)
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
  asan)
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release -DVANTREL_ASAN=ON "$@" >/dev/null
    cmake --build build-asan -j"$jobs"
    ;;
  *)
    echo "usage: $0 [release|sanitize|asan]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|sanitize|asan|converted|portable] [CMake options]
#   release   (default) build/: the Python modules, C++ tests and benchmarks
#   sanitize  build-sanitize/: ASan + UBSan, checked mode, C++ tests only
#   asan      build-asan/: ASan alone, checked mode, with the Python modules
#             (scripts/test-asan.sh runs the Python suite on it)
#   converted build-converted/: binary16 arithmetic through single precision
#             even on a CPU with binary16 instructions, C++ tests only
#   portable  build-portable/: for any x86-64 CPU with AVX2, FMA and F16C
#             (-DVANTREL_NATIVE=OFF), with the Python modules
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
  converted)
    cmake -S . -B build-converted -DCMAKE_BUILD_TYPE=Release -DVANTREL_HALF_CONVERTED=ON -DVANTREL_PYTHON=OFF "$@" >/dev/null
    cmake --build build-converted -j"$jobs"
    ;;
  portable)
    cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DVANTREL_NATIVE=OFF "$@" >/dev/null
    cmake --build build-portable -j"$jobs"
    ;;
  *)
    echo "usage: $0 [release|sanitize|asan|converted|portable]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Configures and builds one configuration of the project (usage below).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/build.sh [KIND] [--modules] [CMAKE_OPTION...]

Configures (CMake) and builds one configuration of the project in a folder of
its own; run again, it rebuilds only what changed. The Debian packages it
needs are those of scripts/install-deps.sh.

KIND (default release):
  release    build/: the Python modules (in build/python, where the tests and
             the example find them), the C++ tests and the benchmark tools
  sanitize   build-sanitize/: ASan + UBSan, checked mode, the C++ tests only
  asan       build-asan/: ASan alone, checked mode, with the Python modules
             (scripts/test-asan.sh runs the Python suite on it)
  converted  build-converted/: binary16 arithmetic through single precision
             even on a CPU with binary16 instructions, the C++ tests only
  portable   build-portable/: for any x86-64 CPU with AVX2, FMA and F16C
             (-DVANTREL_NATIVE=OFF), with the Python modules

  --modules     only the Python modules and the libraries they load, not the
                C++ tests and benchmark tools (release, asan and portable).
                The folder's configuration is the same as without it, so a
                later build without it builds the rest.
  CMAKE_OPTION  added to the configuration, e.g. -DVANTREL_WERROR=ON; CMake
                keeps it in the folder's cache for later builds there.
  -h, --help    this text

It compiles with as many jobs as there are CPUs (nproc). Environment: CC and
CXX choose the compilers at a folder's first configuration (CMake's own).
TEXT
}

if [ $# -gt 0 ]; then
  case "$1" in
    -h | --help) usage; exit 0 ;;
    -*) ;;  # an option: the kind is the default
    *) kind="$1"; shift ;;
  esac
fi
kind="${kind:-release}"
modules=0
options=()
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    --modules) modules=1 ;;
    *) options+=("$arg") ;;
  esac
done

# Each kind: its folder, its options, and whether it has the Python modules.
case "$kind" in
  release) dir=build config=() python=1 ;;
  sanitize) dir=build-sanitize config=(-DVANTREL_SANITIZE=ON -DVANTREL_PYTHON=OFF) python=0 ;;
  asan) dir=build-asan config=(-DVANTREL_ASAN=ON) python=1 ;;
  converted) dir=build-converted config=(-DVANTREL_HALF_CONVERTED=ON -DVANTREL_PYTHON=OFF) python=0 ;;
  portable) dir=build-portable config=(-DVANTREL_NATIVE=OFF) python=1 ;;
  *)
    echo "scripts/build.sh: unknown kind '$kind'" >&2
    usage >&2
    exit 2
    ;;
esac
# Only the modules: a list of targets, not -DVANTREL_TESTS=OFF, which the
# folder's cache would keep for every later build there.
targets=()
if [ "$modules" -eq 1 ]; then
  if [ "$python" -eq 0 ]; then
    echo "scripts/build.sh: the $kind build has no Python modules (--modules)" >&2
    exit 2
  fi
  targets=(--target vantrel xpu_host)
fi
jobs="$(nproc)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${config[@]}" "${options[@]}" >/dev/null
cmake --build "$dir" -j"$jobs" "${targets[@]}"

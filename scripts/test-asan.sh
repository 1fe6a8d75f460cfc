#!/usr/bin/env bash
# The Python suite under AddressSanitizer (usage below). UBSan cannot be
# compiled into the modules with GCC 12: ASan alone.
#
# The interpreter itself is not instrumented, so the ASan runtime must be the
# first library loaded: it is preloaded, and libstdc++ beside it, or else
# ASan's interception of C++ exceptions does not find libstdc++'s and every
# throw aborts. Leak detection is off (the interpreter and PyTorch keep memory
# to the end on purpose); allocations too large for the machine return null,
# as they do without ASan, instead of ending the run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/test-asan.sh [PYTEST_OPTION...]

The Python suite under AddressSanitizer: installs the Debian packages that
are missing (scripts/install-deps.sh; root, or sudo, only then), builds
build-asan/ (scripts/build.sh asan: ASan alone, checked mode) and runs
pytest on tests/ with its modules. Not part of scripts/test.sh: it takes
about five times as long as the release run.

  PYTEST_OPTION  passed to pytest, e.g. -x or -k linear
                 (/usr/bin/python3 -m pytest --help lists them)
  -h, --help     this text

Environment: it sets LD_PRELOAD, ASAN_OPTIONS and VANTREL_BUILD for pytest
(replacing yours); other pytest settings (PYTEST_ADDOPTS) apply.
TEXT
}

for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    *) ;;
  esac
done

scripts/install-deps.sh
scripts/build.sh asan

asan_runtime="$(g++ -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so)"
mem_mib=$(awk '/^(MemTotal|SwapTotal):/ { kib += $2 } END { print int(kib / 1024) }' /proc/meminfo)
export LD_PRELOAD="$asan_runtime $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=${mem_mib}:abort_on_error=1"
export VANTREL_BUILD="$PWD/build-asan"
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests "$@"

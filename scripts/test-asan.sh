#!/usr/bin/env bash
# The Python suite under AddressSanitizer: builds build-asan/ (ASan alone,
# checked mode; UBSan cannot be compiled into the modules with GCC 12) and
# runs pytest on it. Not part of scripts/test.sh: it takes several times as
# long as the release run. Arguments go to pytest (e.g. -x, -k linear).
#
# The interpreter itself is not instrumented, so the ASan runtime must be the
# first library loaded: it is preloaded, and libstdc++ beside it, or else
# ASan's interception of C++ exceptions does not find libstdc++'s and every
# throw aborts. Leak detection is off (the interpreter and PyTorch keep memory
# to the end on purpose); allocations too large for the machine return null,
# as they do without ASan, instead of ending the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh asan

asan_runtime="$(g++ -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so)"
mem_mib=$(awk '/^(MemTotal|SwapTotal):/ { kib += $2 } END { print int(kib / 1024) }' /proc/meminfo)
export LD_PRELOAD="$asan_runtime $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=${mem_mib}:abort_on_error=1"
export VANTREL_BUILD="$PWD/build-asan"
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests "$@"

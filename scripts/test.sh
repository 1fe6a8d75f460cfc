#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds
# the three configurations, runs the C++ tests (release, sanitizer and
# converted-binary16 builds), the
# Python tests, the main job in its small configuration and the benchmarks in
# quick mode. Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
scripts/build.sh sanitize
scripts/build.sh converted

echo "== C++ tests (release)"
ctest --test-dir build --output-on-failure
echo "== C++ tests (ASan + UBSan, checked mode)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize --output-on-failure
echo "== C++ tests (binary16 through single precision)"
ctest --test-dir build-converted --output-on-failure
echo "== Python tests"
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests
echo "== Main job, small configuration (fails on a deviation beyond tolerance)"
/usr/bin/python3 examples/decode_step.py --tokens 2
echo "== Benchmarks, quick mode (no timing assertions)"
/usr/bin/python3 bench/run.py --quick --out build/bench-quick > /dev/null
echo "all tests passed"

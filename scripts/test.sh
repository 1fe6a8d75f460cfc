#!/usr/bin/env bash
# The whole test suite on a fresh machine (usage below). Stops at the first
# failure, which may be any step of a phase.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/test.sh

The whole test suite on a fresh machine, about ten minutes on 8 cores. It
tests the scripts' own phase helper and their check for files that pip
uninstall leaves behind; installs the Debian packages that are missing
(scripts/install-deps.sh); checks the shell scripts with shellcheck (with the
extra checks of .shellcheckrc); builds four configurations with warnings as
errors (release, sanitizer, converted binary16, portable: see
scripts/build.sh --help); runs the C++ tests in all four and the Python tests
on the release and the portable modules; installs the package with pip into
a fresh virtual environment and tests it there; runs the main job in its
small configuration and the benchmarks in quick mode.

It prints one line per phase, which names the phase's log
(build-logs/<phase>.log), and stops at the first phase that fails: that
phase shows the last 200 lines of its log, and the script ends with its exit
status. Installing needs root, or sudo, only when a package is missing.

  -h, --help  this text (it takes no other arguments)

Environment: LOG_DIR, the folder of the logs (default build-logs);
VANTREL_TEST_TIME_LIMIT, the time limit of each C++ test case in seconds
(default 600).
TEXT
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  *) ;;
esac
if [ $# -gt 0 ]; then
  echo "scripts/test.sh: unexpected argument '$1'" >&2
  usage >&2
  exit 2
fi

source scripts/phase.sh
source scripts/leftovers.sh

# pip install . into a virtual environment in a scratch folder, the short
# check of the installed package run from there, then pip uninstall, which
# must leave nothing of it behind.
installed_package() {
  local tmp site
  tmp="$(mktemp -d)"
  /usr/bin/python3 -m venv --system-site-packages "$tmp/venv"
  "$tmp/venv/bin/pip" install --no-build-isolation --no-index .
  cp tests/check_installed.py "$tmp/"
  env -C "$tmp" "$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider --timeout=120 --timeout-method=thread check_installed.py
  site="$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
  "$tmp/venv/bin/pip" uninstall -y vantrel
  nothing_left_behind "$site"
  rm -rf "$tmp"
}

phase "testing the phase helper of these scripts" test-phase tests/scripts/phase_test.sh
phase "testing the check for files that pip uninstall leaves behind" test-leftovers tests/scripts/leftovers_test.sh
phase "installing packages" install scripts/install-deps.sh
phase "checking the shell scripts (shellcheck)" lint-shell shellcheck scripts/*.sh .ci/run tests/scripts/*.sh
phase "building (release, warnings are errors)" build-release scripts/build.sh release -DVANTREL_WERROR=ON
phase "building (ASan + UBSan, warnings are errors)" build-sanitize scripts/build.sh sanitize -DVANTREL_WERROR=ON
phase "building (binary16 through single precision, warnings are errors)" build-converted \
  scripts/build.sh converted -DVANTREL_WERROR=ON
phase "building (portable: AVX2, FMA and F16C, warnings are errors)" build-portable \
  scripts/build.sh portable -DVANTREL_WERROR=ON
phase "testing C++ (release)" test-cpp ctest --test-dir build --output-on-failure
phase "testing C++ (ASan + UBSan, checked mode)" test-cpp-sanitize \
  env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize --output-on-failure
phase "testing C++ (binary16 through single precision)" test-cpp-converted \
  ctest --test-dir build-converted --output-on-failure
phase "testing C++ (portable)" test-cpp-portable ctest --test-dir build-portable --output-on-failure
phase "testing Python" test-python env PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests
phase "testing Python (portable build)" test-python-portable \
  env VANTREL_BUILD="$PWD/build-portable" /usr/bin/python3 -m pytest -q tests
phase "installing with pip into a fresh virtual environment, testing it there" test-installed installed_package
phase "running the main job, small configuration" run-example /usr/bin/python3 examples/decode_step.py --tokens 2
phase "running the benchmarks, quick mode (no timing assertions)" run-bench \
  /usr/bin/python3 bench/run.py --quick --out build/bench-quick
echo "all tests passed (logs in build-logs/)"

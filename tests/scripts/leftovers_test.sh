#!/usr/bin/env bash
# The check after pip uninstall in scripts/test.sh (scripts/leftovers.sh):
# run as the command of a phase, it fails that phase when a site-packages
# folder holds anything of the package, and when the folder cannot be read at
# all, and passes on a folder with only other packages in it. Each case runs
# in its own bash, as the scripts do; exits 1 if any case is wrong.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failures=0
# check <case> <expected: "pass", or "fail" and the file it must name> <files in the folder...>
# The case's folder is made with the files in it; the folder of the case
# "missing folder" is never made.
check() {
  local name="$1" expect="$2" named="" site out rc=0 ok=1
  shift 2
  if [ "$expect" = fail ]; then
    named="$1"
    shift
  fi
  site="$scratch/$name/site-packages"
  if [ "$name" != "missing folder" ]; then
    mkdir -p "$site"
    for f in "$@"; do
      touch "$site/$f"
    done
  fi
  out="$(LOG_DIR="$scratch/logs" bash -c "set -euo pipefail
source '$here/scripts/phase.sh'; source '$here/scripts/leftovers.sh'
phase 'checked phase' checked nothing_left_behind '$site'; echo 'script went on'" 2>&1)" || rc=$?
  # Bash's own pattern matching rather than grep, whose failure to run would
  # read as "no match".
  if [ "$expect" = fail ]; then
    [ "$rc" -ne 0 ] || ok=0
    [[ $out == "checked phase ... FAILED"* ]] || ok=0
    [[ $out == *"$named"* ]] || ok=0
    [[ $out != *"script went on"* ]] || ok=0
  else
    [ "$rc" -eq 0 ] || ok=0
    [[ $out == "checked phase ... done"* ]] || ok=0
    [[ $out == *"script went on"* ]] || ok=0
  fi
  if [ "$ok" -eq 1 ]; then
    echo "ok: $name ($expect)"
  else
    echo "WRONG: $name: expected $expect, got exit status $rc and:"
    echo "    ${out//$'\n'/$'\n'    }"
    failures=$((failures + 1))
  fi
}

check "missing folder" fail "No such file or directory"
check "module left" fail xpu_host.cpython-311-x86_64-linux-gnu.so \
  numpy xpu_host.cpython-311-x86_64-linux-gnu.so
check "metadata left" fail vantrel-0.1.0.dist-info pip vantrel-0.1.0.dist-info
check "left behind" fail "pip uninstall left files behind in $scratch/left behind/site-packages" \
  libvantrel_platform.so
check "other packages only" pass numpy pip torch _distutils_hack distutils-precedence.pth
check "empty folder" pass
[ "$failures" -eq 0 ]

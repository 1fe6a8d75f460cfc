#!/usr/bin/env bash
# The check after pip uninstall in scripts/test.sh (scripts/leftovers.sh):
# run as the command of a phase, it fails that phase when a site-packages
# folder holds anything of the package, and when the folder cannot be read at
# all, and passes on a folder with only other packages in it. Each case runs
# in its own bash, as the scripts do; exits 1 if any case is wrong.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=phase_cases.sh
source "$(dirname "$0")/phase_cases.sh"

# check <case> <expected: "pass", or "fail" and the text it must name> <files in the folder...>
# The case's folder is made with the files in it; the folder of the case
# "missing folder" is never made, and that of "symlinked folder" is a link to
# a folder elsewhere (as a virtual environment's lib64 is to its lib).
check() {
  local name="$1" expect="$2" named="" site ok=1
  shift 2
  if [ "$expect" = fail ]; then
    named="$1"
    shift
  fi
  site="$scratch/$name/site-packages"
  if [ "$name" = "symlinked folder" ]; then
    mkdir -p "$scratch/$name/elsewhere"
    ln -s "$scratch/$name/elsewhere" "$site"
  elif [ "$name" != "missing folder" ]; then
    mkdir -p "$site"
  fi
  for f in "$@"; do
    touch "$site/$f"
  done
  run_case "source '$here/scripts/leftovers.sh'" nothing_left_behind "'$site'"
  [[ $out == *"$named"* ]] || ok=0
  judge "$name" "$expect" "$ok"
}

check "missing folder" fail "No such file or directory"
check "module left" fail xpu_host.cpython-311-x86_64-linux-gnu.so \
  numpy xpu_host.cpython-311-x86_64-linux-gnu.so
check "metadata left" fail vantrel-0.1.0.dist-info pip vantrel-0.1.0.dist-info
check "left behind" fail "pip uninstall left files behind in $scratch/left behind/site-packages" \
  libvantrel_platform.so
check "symlinked folder" fail vantrel.cpython-311-x86_64-linux-gnu.so \
  numpy vantrel.cpython-311-x86_64-linux-gnu.so
check "other packages only" pass numpy pip torch _distutils_hack distutils-precedence.pth
check "empty folder" pass
[ "$failures" -eq 0 ]

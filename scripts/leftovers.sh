#!/usr/bin/env bash
# Sourced by scripts/test.sh: the check that pip uninstall removed the
# package. Run rather than sourced, it prints its usage.

# nothing_left_behind <site-packages folder>
#
# Fails, naming them, when the folder holds anything of the package (the
# modules vantrel and xpu_host, their libraries and metadata), and also when
# the folder cannot be read: find fails then, and the assignment with it, so
# the phase that runs this fails instead of seeing an empty listing. The
# folder may be a symbolic link to the real one (find -H follows it; without
# -H, find lists the link alone and never looks inside).
nothing_left_behind() {
  local site="$1" left
  left="$(find -H "$site" -mindepth 1 -maxdepth 1 \( -name '*vantrel*' -o -name '*xpu_host*' \) -printf '%f\n')"
  if [ -n "$left" ]; then
    echo "$left"
    echo "pip uninstall left files behind in $site"
    return 1
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  usage() {
    cat <<'TEXT'
usage: source scripts/leftovers.sh   (in a bash script; not a command of its own)

The check of scripts/test.sh that pip uninstall removed the package. Sourced,
it defines

  nothing_left_behind <site-packages folder>

which fails (status 1), naming them, when the folder (or the folder a
symbolic link of that name leads to) holds anything of the package: the
modules vantrel and xpu_host, their libraries or metadata. It fails too when
the folder cannot be read.
TEXT
  }
  case "${1:-}" in
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
fi

# shellcheck shell=bash
# Sourced by scripts/test.sh: the check that pip uninstall removed the
# package.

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

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks
# need (usage below).
set -euo pipefail

packages=(
  build-essential cmake
  python3 python3-torch libtorch-dev pybind11-dev python3-dev
  libtbb-dev libboost-context-dev
  libgtest-dev python3-pytest python3-pytest-timeout python3-numpy
  libopenblas0-pthread python3-matplotlib
  python3-pip python3-venv python3-setuptools python3-wheel
  shellcheck
)

usage() {
  cat <<'TEXT'
usage: scripts/install-deps.sh

Installs, with apt-get, the Debian packages that the build, the tests and the
benchmarks need and that are missing; does nothing when all are installed.
Run as root, or as a user who may use sudo: it calls sudo only when a package
is missing. The packages:
TEXT
  echo "${packages[*]}" | fold -s -w 76 | sed 's/ *$//; s/^/  /'
  cat <<'TEXT'

  -h, --help  this text (it takes no other arguments)
TEXT
}

case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  *) ;;
esac
if [ $# -gt 0 ]; then
  echo "scripts/install-deps.sh: unexpected argument '$1'" >&2
  usage >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  # dpkg-query fails for a package that this machine has never heard of:
  # that one is missing too.
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || status="unknown"
  case "$status" in
    *"install ok installed"*) ;;
    *) missing+=("$p") ;;
  esac
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [ "$EUID" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages that building, installing, packaging and
# testing need, when missing. It says in one line what it installs; the
# package manager's output is shown only when installing fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
kvz_standard_options "usage: scripts/setup.sh [--test | --bench]
Installs with apt-get (through sudo when not run as root) the Debian packages
that are missing for building the programs, installing them and building the
Debian package; --test adds what the tests need, --bench what the benchmarks
need." "$@"

packages=(
  cmake ninja-build g++ python3
  libgtest-dev nlohmann-json3-dev libpng-dev
  # The Debian package's Depends (cpack runs dpkg-shlibdeps, which needs file).
  dpkg-dev file
)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang clang-format libclang-rt-14-dev util-linux imagemagick pngcheck)
  # The install test renders the manual pages.
  packages+=(man-db groff-base)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev hyperfine time)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing the Debian packages ${missing[*]} with apt-get" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp -t kvzbatch-setup.XXXXXX)
trap 'rm -f "$log"' EXIT
if ! { "${sudo[@]}" apt-get update -qq &&
       "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
     >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  echo "setup: installing ${missing[*]} failed (the package manager's output is above)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3
  libboost-filesystem-dev libgtest-dev nlohmann-json3-dev
)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang clang-format libclang-rt-14-dev util-linux imagemagick)
  # The install test: the package's Depends (dpkg-shlibdeps, file) and the manual pages.
  packages+=(dpkg-dev file man-db groff-base)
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

echo "Installing: ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2

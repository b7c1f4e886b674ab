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
  libgtest-dev nlohmann-json3-dev libpng-dev zlib1g-dev
  # The Debian package's Depends (cpack runs dpkg-shlibdeps, which needs file).
  dpkg-dev file
)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang clang-format libclang-rt-14-dev util-linux imagemagick pngcheck)
  # The install test renders the manual pages.
  packages+=(man-db groff-base)
  # The browser tests drive Debian's chromium through playwright-core from
  # npm (tests/browser). A Node.js that came with the machine serves as it is.
  packages+=(chromium)
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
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
# The browser tests' npm packages, at the versions of package-lock.json, into
# tests/browser/node_modules; never a browser of their own.
install_browser_driver() {
  [ "${1:-}" = "--test" ] || return 0
  local dir="$root/tests/browser"
  if [ -e "$dir/node_modules/.package-lock.json" ] &&
     [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    return 0
  fi
  echo "setup: installing the browser tests' npm packages with npm ci" >&2
  local npm_log
  npm_log=$(mktemp -t kvzbatch-npm.XXXXXX)
  if ! (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund) \
       >"$npm_log" 2>&1 </dev/null; then
    cat "$npm_log" >&2
    rm -f "$npm_log"
    echo "setup: npm ci in tests/browser failed (its output is above)" >&2
    exit 1
  fi
  rm -f "$npm_log"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_driver "$@"
  exit 0
fi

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
install_browser_driver "$@"

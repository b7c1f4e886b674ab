#!/usr/bin/env bash
# Sets up, builds in release mode what the installation holds (the programs
# and their manual pages, so that `cmake --install build/release` and
# cpack work next) and runs kvzbatch on a directory (the project's samples/
# when none is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
kvz_standard_options "usage: scripts/check.sh [DIR]
Installs the Debian packages that are missing (scripts/setup.sh), builds the
programs and their manual pages in build/release and runs kvzbatch on DIR
(default: samples/). A directory named --help or --version is ./--help." "$@"
"$root/scripts/setup.sh"
# The release preset is the one scripts/test.sh uses too.
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target kvz_installed >/dev/null)
exec "$root/build/release/kvzbatch/kvzbatch" "${1:-$root/samples}"

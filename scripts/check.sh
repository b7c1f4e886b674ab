#!/usr/bin/env bash
# Sets up, builds kvzbatch in release mode and runs it on a directory
# (the project's samples/ when none is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The release preset is the one scripts/test.sh uses too; only the program is built here.
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target kvzbatch >/dev/null)
exec "$root/build/release/app/kvzbatch" "${1:-$root/samples}"

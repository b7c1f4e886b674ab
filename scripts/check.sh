#!/usr/bin/env bash
# Sets up, builds kvzbatch in release mode and runs it on a directory
# (the project's samples/ when none is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/release" --target kvzbatch >/dev/null
exec "$root/build/release/app/kvzbatch" "${1:-$root/samples}"

#!/usr/bin/env bash
# Sets up and runs every test: the suite in a release build, installing and
# packaging included, then again under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer, then the threaded checker's
# tests and the end-to-end tests under ThreadSanitizer (CMakePresets.json),
# then a short run of every fuzz target (KVZ_FUZZ_SECONDS, default 30).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
kvz_standard_options "usage: scripts/test.sh
Installs the Debian packages that are missing (scripts/setup.sh --test), then
builds and runs every test: the release suite (installing and packaging
included), the suite under AddressSanitizer, UndefinedBehaviorSanitizer and
LeakSanitizer, the threaded and end-to-end tests under ThreadSanitizer, and
every fuzz target for KVZ_FUZZ_SECONDS seconds each (default 30)." "$@"
"$root/scripts/setup.sh" --test
jobs=$(nproc)
cd "$root"

echo "== release build and tests" >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs" </dev/null

echo "== sanitizer build and tests" >&2
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" </dev/null

echo "== ThreadSanitizer build, threaded and end-to-end tests" >&2
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" </dev/null

echo "== fuzz targets, ${KVZ_FUZZ_SECONDS:-30} s each" >&2
"$root/scripts/fuzz.sh" "${KVZ_FUZZ_SECONDS:-30}"

echo "== all tests passed" >&2

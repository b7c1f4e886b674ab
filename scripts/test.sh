#!/usr/bin/env bash
# Sets up and runs every test: the suite in a release build, then again
# under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --test
jobs=$(nproc)

echo "== release build and tests" >&2
cmake -S "$root" -B "$root/build/test-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build/test-release" -j "$jobs"
ctest --test-dir "$root/build/test-release" --output-on-failure -j "$jobs" </dev/null

echo "== sanitizer build and tests" >&2
cmake -S "$root" -B "$root/build/test-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DKVZ_SANITIZE=ON >/dev/null
cmake --build "$root/build/test-sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build/test-sanitize" --output-on-failure -j "$jobs" </dev/null

echo "== all tests passed" >&2

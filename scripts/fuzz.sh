#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, seeds their corpora from the test encoders and
# samples/, and runs each target for SECONDS (default 30).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
kvz_standard_options "usage: scripts/fuzz.sh [SECONDS] [TARGET...]
Builds the libFuzzer targets in build/fuzz with AddressSanitizer and
UndefinedBehaviorSanitizer, seeds their corpora and runs each TARGET (default:
every target) for SECONDS (default 30)." "$@"
seconds=${1:-30}
shift || true
"$root/scripts/setup.sh" --test

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKVZ_FUZZ=ON -DKVZ_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" >/dev/null

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_decode_stream fuzz_lz77 fuzz_huffman fuzz_run_length
  fuzz_diff_filter fuzz_load fuzz_pixels fuzz_picture fuzz_round_trip fuzz_encode fuzz_verify)

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/make_seeds" "$seeds" "$root/samples"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/artifacts/$target"
  log="$build/$target.log"
  if "$build/fuzz/$target" "$corpus" "$seeds/$target" -max_total_time="$seconds" \
      -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target/" >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    cov=$(grep -E '^#[0-9]+.*(DONE|INITED)' "$log" | tail -1 | grep -oE 'cov: [0-9]+' || true)
    echo "$target: ${execs:-?} runs in ${seconds}s, ${cov:-cov: ?}, no failure"
  else
    echo "$target: FAILED, see $log and $build/artifacts/$target/" >&2
    tail -40 "$log" >&2
    status=1
  fi
done
exit $status

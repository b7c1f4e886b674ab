#!/usr/bin/env bash
# Benchmarks kvzbatch. Installs what is missing, builds in release mode with
# the benchmarks, then
#  1. runs the decoder benchmark: each codec against the plain reference
#     decoder on image-like data, with a table of speed-ups at the end;
#     then the encoder benchmark, pinned to one processor: each coder's
#     speed on 64 KiB and 1 MiB of image-like data and the stream sizes
#     per type on the decoder benchmark's pictures, against the goals;
#  2. generates two trees (once; they are kept for later runs): 100,000 KVZ
#     files of 0.1 to 8 KiB, and a few files that decode to 16 MiB - 1;
#  3. times, on a warm cache, kvzbatch on each tree (with every processor,
#     and pinned to one with taskset) against the two floors of that job:
#     listing the tree with find, then reading every listed file once with
#     bench/read_floor, one file after the other and with as many threads
#     as kvzbatch uses (the processors of this process, `nproc`); prints
#     kvzbatch's ratio to each floor and its peak resident memory on each
#     tree, with every processor.
#
# usage: scripts/bench.sh [--no-decoders] [--encoders-only] [--runs N] [DIR]
#   DIR          where the trees and the scratch directory go
#                (default: build/bench-trees)
#   --no-decoders  skip step 1
#   --encoders-only  run the encoder benchmark alone
#   --runs N     timed runs per command (default 10; at most 5 on the tree
#                of large files, whose runs take longest)
# KVZBATCH=PATH times that kvzbatch in place of the one built here;
# KVZBATCH_BEFORE=PATH times that one as well, as "kvzbatch before" (an
# earlier build, to compare one processor with it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
usage="usage: scripts/bench.sh [--no-decoders] [--encoders-only] [--runs N] [DIR]"
kvz_standard_options "$usage
Builds the benchmarks in build/bench, runs the decoder and encoder
benchmarks (not with --no-decoders; --encoders-only runs the encoder
benchmark alone), generates two trees of KVZ files in DIR (default:
build/bench-trees) and times kvzbatch on them against reading their files,
N runs per command (default 10)." "$@"

decoders=1
encoders_only=0
runs=10
work="$root/build/bench-trees"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-decoders) decoders=0 ;;
    --encoders-only) encoders_only=1 ;;
    --runs) runs="$2"; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) work="$1" ;;
  esac
  shift
done

"$root/scripts/setup.sh" --bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVZ_BENCH=ON >/dev/null
cmake --build "$build" --target kvzbatch decoder_bench encoder_bench read_floor make_tree >/dev/null
kvzbatch="${KVZBATCH:-$build/kvzbatch/kvzbatch}"
before="${KVZBATCH_BEFORE:-}"
# kvzbatch runs as many threads as the process has processors.
threads=$(nproc)

echo "== machine: $(nproc --all) cores, $threads for this process, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"

if [ "$encoders_only" -eq 1 ]; then
  echo "== encoder speed and sizes, one processor"
  taskset -c 0 "$build/bench/encoder_bench" --benchmark_color=false
  exit $?
fi

if [ "$decoders" -eq 1 ]; then
  echo "== decoder throughput"
  "$build/bench/decoder_bench" --benchmark_color=false
  echo "== encoder speed and sizes, one processor"
  # The goals are reported, not enforced here: the trees still get timed.
  taskset -c 0 "$build/bench/encoder_bench" --benchmark_color=false || true
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
small="$work/small"
large="$work/large"
for tree in small large; do
  if [ ! -e "$work/$tree.done" ]; then
    echo "== generating the $tree tree in $work/$tree"
    rm -rf "${work:?}/$tree"
    "$build/bench/make_tree" "$tree" "$work/$tree"
    touch "$work/$tree.done"
  fi
done

# kvzbatch writes its report into the working directory.
scratch="$work/scratch"
mkdir -p "$scratch"
cd "$scratch"

for tree in small large; do
  dir="$work/$tree"
  tree_runs=$runs
  [ "$tree" = large ] && [ "$tree_runs" -gt 5 ] && tree_runs=5
  echo "== $tree tree: $(find "$dir" -name '*.kvz' | wc -l) files, $(du -sh "$dir" | cut -f1)"
  commands=(
    --command-name "floor: find + read_floor, one at a time"
    "find '$dir' -name '*.kvz' > '$scratch/list' && '$build/bench/read_floor' < '$scratch/list'"
    --command-name "parallel floor: find + read_floor --threads $threads"
    "find '$dir' -name '*.kvz' > '$scratch/list' && '$build/bench/read_floor' --threads $threads < '$scratch/list'"
    --command-name "kvzbatch"
    "'$kvzbatch' '$dir' < /dev/null > /dev/null"
    --command-name "kvzbatch, one processor"
    "taskset -c 0 '$kvzbatch' '$dir' < /dev/null > /dev/null"
    --command-name "find alone"
    "find '$dir' -name '*.kvz' > '$scratch/list'"
  )
  if [ -n "$before" ]; then
    commands+=(--command-name "kvzbatch before" "'$before' '$dir' < /dev/null > /dev/null")
  fi
  hyperfine --warmup 2 --runs "$tree_runs" --export-json "$scratch/$tree.json" "${commands[@]}"
  peak=0
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -f %M "$kvzbatch" "$dir" </dev/null 2>&1 >/dev/null | tail -n 1)
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  python3 - "$scratch/$tree.json" "$tree" "$threads" "$peak" <<'EOF'
import json, sys
results, tree, threads, peak = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
mean = [r["mean"] for r in json.load(open(results))["results"]]
floor, parallel, batch, one = mean[0], mean[1], mean[2], mean[3]
print(f"RESULT {tree} tree: kvzbatch {batch:.3f} s, one processor {one:.3f} s; "
      f"floor one at a time {floor:.3f} s, parallel floor ({threads} threads) {parallel:.3f} s; "
      f"kvzbatch / parallel floor {batch / parallel:.2f}, kvzbatch / one-at-a-time floor "
      f"{batch / floor:.2f}; peak resident memory {peak / 1024:.1f} MiB")
if len(mean) > 5:
    print(f"RESULT {tree} tree: kvzbatch before {mean[5]:.3f} s; one processor now / before "
          f"{one / mean[5]:.2f}")
EOF
done

# The gallery: kvzgallery on the tree of 100,000 files against kvzbatch on
# the same tree, both on every processor, with kvzgallery's peak resident
# memory; then the page it wrote, opened in headless chromium as the browser
# tests open it (bench/gallery_page.js): the time to its first rows and to
# a filter and a search, each in a new browser.
echo "== kvzgallery on the small tree"
"$root/scripts/setup.sh" --test  # chromium and the browser tests' npm packages
cmake --build "$build" --target kvzgallery >/dev/null
kvzgallery="${KVZGALLERY:-$build/kvzgallery/kvzgallery}"
gallery="$scratch/gallery"
gallery_runs=$runs
[ "$gallery_runs" -gt 5 ] && gallery_runs=5
hyperfine --warmup 1 --runs "$gallery_runs" --export-json "$scratch/gallery.json" \
  --prepare "rm -rf '$gallery'" \
  --command-name "kvzgallery" "'$kvzgallery' '$small' '$gallery' > /dev/null" \
  --command-name "kvzbatch" "'$kvzbatch' '$small' < /dev/null > /dev/null"
peak=0
for _ in 1 2 3; do
  rm -rf "$gallery"
  kib=$(/usr/bin/time -f %M "$kvzgallery" "$small" "$gallery" 2>&1 >/dev/null | tail -n 1)
  [ "$kib" -gt "$peak" ] && peak=$kib
done
python3 - "$scratch/gallery.json" "$peak" <<'PYTHON'
import json, sys
mean = [r["mean"] for r in json.load(open(sys.argv[1]))["results"]]
peak = int(sys.argv[2])
print(f"RESULT gallery: kvzgallery {mean[0]:.3f} s, kvzbatch {mean[1]:.3f} s on the same tree; "
      f"kvzgallery / kvzbatch {mean[0] / mean[1]:.2f} (goal: at most 3); "
      f"peak resident memory {peak / 1024:.1f} MiB")
PYTHON
node "$root/bench/gallery_page.js" "$gallery" 5

#!/usr/bin/env bash
# Benchmarks kvzbatch. Installs what is missing, builds in release mode with
# the benchmarks, then
#  1. runs the decoder benchmark: each codec against the plain reference
#     decoder on image-like data, with a table of speed-ups at the end;
#  2. generates two trees (once; they are kept for later runs): 100,000 KVZ
#     files of 0.1 to 8 KiB, and a few files that decode to 16 MiB - 1;
#  3. times, on a warm cache, kvzbatch on each tree against the floor of
#     that job (listing the tree with find, then reading every listed file
#     once with bench/read_floor), and prints their ratio and the peak
#     resident memory of kvzbatch on each tree.
#
# usage: scripts/bench.sh [--no-decoders] [--runs N] [DIR]
#   DIR          where the trees and the scratch directory go
#                (default: build/bench-trees)
#   --no-decoders  skip step 1
#   --runs N     timed runs per command (default 10)
# KVZBATCH=PATH times that kvzbatch in place of the one built here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

decoders=1
runs=10
work="$root/build/bench-trees"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-decoders) decoders=0 ;;
    --runs) runs="$2"; shift ;;
    -*) echo "usage: scripts/bench.sh [--no-decoders] [--runs N] [DIR]" >&2; exit 2 ;;
    *) work="$1" ;;
  esac
  shift
done

"$root/scripts/setup.sh" --bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVZ_BENCH=ON >/dev/null
cmake --build "$build" --target kvzbatch decoder_bench read_floor make_tree >/dev/null
kvzbatch="${KVZBATCH:-$build/app/kvzbatch}"

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"

if [ "$decoders" -eq 1 ]; then
  echo "== decoder throughput"
  "$build/bench/decoder_bench" --benchmark_color=false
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

# Mean seconds of command number $2 in hyperfine's JSON export $1.
mean() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"; }

for tree in small large; do
  dir="$work/$tree"
  echo "== $tree tree: $(find "$dir" -name '*.kvz' | wc -l) files, $(du -sh "$dir" | cut -f1)"
  hyperfine --warmup 2 --runs "$runs" --export-json "$scratch/$tree.json" \
    --command-name "floor: find + read_floor" \
    "find '$dir' -name '*.kvz' > '$scratch/list' && '$build/bench/read_floor' < '$scratch/list'" \
    --command-name "kvzbatch" \
    "'$kvzbatch' '$dir' < /dev/null > /dev/null" \
    --command-name "find alone" \
    "find '$dir' -name '*.kvz' > '$scratch/list'"
  floor=$(mean "$scratch/$tree.json" 0)
  batch=$(mean "$scratch/$tree.json" 1)
  peak=0
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -f %M "$kvzbatch" "$dir" </dev/null 2>&1 >/dev/null | tail -n 1)
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  python3 - "$tree" "$floor" "$batch" "$peak" <<'EOF'
import sys
tree, floor, batch, peak = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print(f"RESULT {tree} tree: kvzbatch {batch:.3f} s, floor {floor:.3f} s, "
      f"ratio {batch / floor:.2f}; kvzbatch peak resident memory {peak / 1024:.1f} MiB")
EOF
done

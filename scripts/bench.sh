#!/usr/bin/env bash
# Benchmarks kvzbatch. Installs what is missing, builds in release mode with
# the benchmarks, then
#  1. runs the decoder benchmark: each codec against the plain reference
#     decoder on image-like data, with a table of speed-ups at the end;
#     then the encoder benchmark, pinned to one processor: each coder's
#     speed on 64 KiB and 1 MiB of image-like data and the stream sizes
#     per type on the decoder benchmark's pictures, against the goals;
#  2. generates four trees (once; they are kept for later runs): 100,000 KVZ
#     files of 0.1 to 8 KiB; 1,000,000 files of about 60 bytes in 1,000
#     directories; a few files that decode to 16 MiB - 1; and files of the
#     largest size a KVZ file may have (sparse);
#  3. times on each tree, on a warm cache, kvzbatch (with every processor,
#     and pinned to one with taskset) and kvzinfo --json against the two
#     floors of that job: listing the tree with find, then reading every
#     listed file once with bench/read_floor, one file after the other and
#     with as many threads as kvzbatch uses (the processors of this process,
#     `nproc`);
#  4. times kvzbatch and the two floors again on a cold cache: before each
#     timed run, bench/drop_pages drops the cached pages of every file of
#     the tree (posix_fadvise POSIX_FADV_DONTNEED);
#  5. measures the peak resident memory of kvzbatch and of kvzinfo --json on
#     each tree, with every processor, and prints per tree the ratios and
#     whether each goal is met;
#  6. times kvzgallery on the small tree against kvzbatch, and its page in
#     headless chromium (when the small tree is among those run).
#
# usage: scripts/bench.sh [--no-decoders] [--encoders-only] [--runs N] [--trees LIST] [DIR]
#   DIR          where the trees and the scratch directory go
#                (default: build/bench-trees)
#   --no-decoders  skip step 1
#   --encoders-only  run the encoder benchmark alone
#   --runs N     warm timed runs per command (default 10; at most 5 on the
#                trees of large files and 3 on the tree of 1,000,000 files);
#                cold runs: at most 3 (1 on the tree of 1,000,000 files,
#                which takes minutes cold)
#   --trees LIST the trees to run, comma-separated (default
#                small,many,large,largest)
# KVZBATCH=PATH and KVZINFO=PATH time those programs in place of the ones
# built here; KVZBATCH_BEFORE=PATH times that kvzbatch as well, with every
# processor and with one, as "kvzbatch before" (an earlier build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/options.sh"
usage="usage: scripts/bench.sh [--no-decoders] [--encoders-only] [--runs N] [--trees LIST] [DIR]"
kvz_standard_options "$usage
Builds the benchmarks in build/bench, runs the decoder and encoder
benchmarks (not with --no-decoders; --encoders-only runs the encoder
benchmark alone), generates four trees of KVZ files in DIR (default:
build/bench-trees: small, many, large, largest, or those in LIST) and times
kvzbatch and kvzinfo --json on them against reading their files, on a warm
and a cold cache, N warm runs per command (default 10), and kvzgallery on
the small tree." "$@"

decoders=1
encoders_only=0
runs=10
trees=small,many,large,largest
work="$root/build/bench-trees"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-decoders) decoders=0 ;;
    --encoders-only) encoders_only=1 ;;
    --runs) runs="$2"; shift ;;
    --trees) trees="$2"; shift ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) work="$1" ;;
  esac
  shift
done

"$root/scripts/setup.sh" --bench
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVZ_BENCH=ON >/dev/null
cmake --build "$build" --target kvzbatch kvzinfo decoder_bench encoder_bench read_floor make_tree \
  drop_pages >/dev/null
kvzbatch="${KVZBATCH:-$build/kvzbatch/kvzbatch}"
kvzinfo="${KVZINFO:-$build/kvzinfo/kvzinfo}"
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
IFS=, read -r -a chosen <<<"$trees"
generated=0
for tree in "${chosen[@]}"; do
  case "$tree" in small | many | large | largest) ;; *) echo "$usage" >&2; exit 2 ;; esac
  if [ ! -e "$work/$tree.done" ]; then
    echo "== generating the $tree tree in $work/$tree"
    rm -rf "${work:?}/$tree"
    "$build/bench/make_tree" "$tree" "$work/$tree"
    touch "$work/$tree.done"
    generated=1
  fi
done
# Pages still dirty cannot be dropped for the cold runs.
if [ "$generated" -eq 1 ]; then sync; fi

# kvzbatch writes its report into the working directory.
scratch="$work/scratch"
mkdir -p "$scratch"
cd "$scratch"

# The most resident memory of a command over three runs, in KiB.
peak_rss() {
  local peak=0 kib
  for _ in 1 2 3; do
    kib=$(/usr/bin/time -f %M "$@" </dev/null 2>&1 >/dev/null | tail -n 1)
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  echo "$peak"
}

for tree in "${chosen[@]}"; do
  dir="$work/$tree"
  tree_runs=$runs
  case "$tree" in
    large | largest) [ "$tree_runs" -gt 5 ] && tree_runs=5 ;;
    many) [ "$tree_runs" -gt 3 ] && tree_runs=3 ;;
  esac
  cold_runs=$tree_runs
  [ "$cold_runs" -gt 3 ] && cold_runs=3
  [ "$tree" = many ] && cold_runs=1
  echo "== $tree tree: $(find "$dir" -name '*.kvz' | wc -l) files, $(du -sh "$dir" | cut -f1) on disk, $(du -sh --apparent-size "$dir" | cut -f1) in all"
  floor="find '$dir' -name '*.kvz' > '$scratch/list' && '$build/bench/read_floor' < '$scratch/list'"
  parallel="find '$dir' -name '*.kvz' > '$scratch/list' && '$build/bench/read_floor' --threads $threads < '$scratch/list'"
  batch="'$kvzbatch' '$dir' < /dev/null > /dev/null"
  commands=(
    --command-name "floor: find + read_floor, one at a time" "$floor"
    --command-name "parallel floor: find + read_floor --threads $threads" "$parallel"
    --command-name "kvzbatch" "$batch"
    --command-name "kvzbatch, one processor" "taskset -c 0 $batch"
    # kvzinfo ends with 1 when a file is invalid, as some are.
    --command-name "kvzinfo --json" "'$kvzinfo' --json '$dir' > /dev/null || [ \$? -eq 1 ]"
    --command-name "find alone" "find '$dir' -name '*.kvz' > '$scratch/list'"
  )
  if [ -n "$before" ]; then
    commands+=(--command-name "kvzbatch before" "'$before' '$dir' < /dev/null > /dev/null"
               --command-name "kvzbatch before, one processor"
               "taskset -c 0 '$before' '$dir' < /dev/null > /dev/null")
  fi
  echo "-- warm cache"
  hyperfine --warmup 2 --runs "$tree_runs" --export-json "$scratch/$tree-warm.json" \
    "${commands[@]}"
  echo "-- cold cache: the tree's pages dropped before each run"
  hyperfine --prepare "'$build/bench/drop_pages' '$dir'" --runs "$cold_runs" \
    --export-json "$scratch/$tree-cold.json" \
    --command-name "floor: find + read_floor, one at a time" "$floor" \
    --command-name "parallel floor: find + read_floor --threads $threads" "$parallel" \
    --command-name "kvzbatch" "$batch"
  batch_peak=$(peak_rss "$kvzbatch" "$dir")
  info_peak=$(peak_rss "$kvzinfo" --json "$dir")
  python3 - "$scratch/$tree-warm.json" "$scratch/$tree-cold.json" "$tree" "$threads" \
    "$batch_peak" "$info_peak" <<'EOF'
import json, sys
warm_file, cold_file, tree, threads = sys.argv[1:5]
batch_peak, info_peak = int(sys.argv[5]) / 1024, int(sys.argv[6]) / 1024
warm = {r["command"]: r["mean"] for r in json.load(open(warm_file))["results"]}
cold = {r["command"]: r["mean"] for r in json.load(open(cold_file))["results"]}
floor_name = "floor: find + read_floor, one at a time"
parallel_name = f"parallel floor: find + read_floor --threads {threads}"


def goal(met):
    return "met" if met else "MISSED"


for name, times in (("warm", warm), ("cold", cold)):
    batch, floor, parallel = times["kvzbatch"], times[floor_name], times[parallel_name]
    print(f"RESULT {tree} tree, {name}: kvzbatch {batch:.3f} s; floor one at a time "
          f"{floor:.3f} s, parallel floor ({threads} threads) {parallel:.3f} s; "
          f"kvzbatch / parallel floor {batch / parallel:.2f} (goal <= 1.0: "
          f"{goal(batch <= parallel)}), kvzbatch / one-at-a-time floor {batch / floor:.2f}")
batch, one, info = warm["kvzbatch"], warm["kvzbatch, one processor"], warm["kvzinfo --json"]
print(f"RESULT {tree} tree: kvzbatch one processor {one:.3f} s; kvzinfo --json {info:.3f} s, "
      f"/ kvzbatch {info / batch:.2f} (goal <= 1.5: {goal(info <= 1.5 * batch)})")
print(f"RESULT {tree} tree: peak resident memory, every processor: kvzbatch "
      f"{batch_peak:.1f} MiB (goal < 24: {goal(batch_peak < 24)}), kvzinfo --json "
      f"{info_peak:.1f} MiB")
if "kvzbatch before" in warm:
    then, then_one = warm["kvzbatch before"], warm["kvzbatch before, one processor"]
    print(f"RESULT {tree} tree: kvzbatch before {then:.3f} s, one processor {then_one:.3f} s; "
          f"one processor now / before {one / then_one:.2f} (goal <= 1.0, within the "
          f"machine's spread)")
EOF
done

# The gallery: kvzgallery on the tree of 100,000 files against kvzbatch on
# the same tree, both on every processor, with kvzgallery's peak resident
# memory; then the page it wrote, opened in headless chromium as the browser
# tests open it (bench/gallery_page.js): the time to its first rows and to
# a filter and a search, each in a new browser.
if [[ ! ",$trees," == *,small,* ]]; then exit 0; fi
small="$work/small"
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

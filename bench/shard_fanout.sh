#!/usr/bin/env bash
# The cost of fanning queries out over shards: builds the same clustered data
# set whole and as 4 and 16 shards (`build-index --shard I/N`), then runs the
# same held-out queries through `bench` over all the shards of each layout
# (`-i` once per shard: searched in parallel, top-k merged) and prints, per
# layout and ef, recall@10 against exact ground truth, QPS and p50/p99 latency,
# with the summed build time and the peak memory of the largest shard build.
#
# Usage: bench/shard_fanout.sh [--n 100000] [--dim 128] [--queries 1000]
#                              [--shards 1,4,16] [--ef 50,100] [--threads N]
#                              [--work DIR]
# Environment: QUARVO_BULK (the executable; default build/release), CXX.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
n=100000
dim=128
queries=1000
layouts="1,4,16"
efs="50,100"
threads="$(nproc)"
work=/tmp/quarvo-fanout
while [ $# -gt 0 ]; do
  case "$1" in
    --n) n="$2"; shift 2 ;;
    --dim) dim="$2"; shift 2 ;;
    --queries) queries="$2"; shift 2 ;;
    --shards) layouts="$2"; shift 2 ;;
    --ef) efs="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
source "$here/common.sh"
quarvo="$(quarvo_bulk)"
generate_data="$(data_generator "$work")"
data="$work/clustered-$n-$dim"
mkdir -p "$data"
[ -s "$data/truth.npy" ] || "$generate_data" clustered "$n" "$dim" "$queries" "$data" >/dev/null

printf '%7s %9s %12s %5s %10s %10s %9s %9s\n' shards "build s" "peak MB" ef "recall@10" QPS "p50 ms" "p99 ms"
for shards in ${layouts//,/ }; do
  dir="$data/shards-$shards"
  mkdir -p "$dir"
  inputs=()
  build_seconds=0
  peak_kb=0
  for ((i = 0; i < shards; i++)); do
    out="$dir/shard-$i-of-$shards.qvi"
    /usr/bin/time -v -o "$dir/time-$i.txt" "$quarvo" build-index -i "$data/base.npy" -o "$out" \
      --shard "$i/$shards" -t "$threads" --quiet > "$dir/build-$i.log" 2>&1
    wall=$(wall_seconds "$dir/time-$i.txt")
    rss=$(peak_rss_kb "$dir/time-$i.txt")
    build_seconds=$(awk -v a="$build_seconds" -v b="$wall" 'BEGIN {print a + b}')
    peak_kb=$(( rss > peak_kb ? rss : peak_kb ))
    inputs+=(-i "$out")
  done
  "$quarvo" bench "${inputs[@]}" -q "$data/queries.npy" -g "$data/truth.npy" --ef "$efs" \
    -t "$threads" > "$dir/bench.log" 2>&1
  awk -v s="$shards" -v b="$build_seconds" -v m="$peak_kb" '
    /^ +[0-9]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+$/ {
      printf "%7d %9.1f %12.1f %5d %10.4f %10.1f %9.3f %9.3f\n", s, b, m / 1024, $1, $2, $3, $4, $5 }' \
    "$dir/bench.log"
done

#!/usr/bin/env bash
# Builds clustered 128-dimensional indices of growing size with quarvo-bulk and
# prints build time, peak memory and file size per size, and memory per vector,
# to show that memory grows linearly with N.
#
# Usage: bench/scale_check.sh [--sizes 250000,500000,1000000] [--dim 128]
#                             [--threads N] [--work DIR]
# Environment: QUARVO_BULK (the executable; default build/release), CXX.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
sizes="250000,500000,1000000"
dim=128
threads="$(nproc)"
work=/tmp/quarvo-scale
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --dim) dim="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
source "$here/common.sh"
quarvo="$(quarvo_bulk)"
generate_data="$(data_generator "$work")"
printf '%10s %10s %10s %12s %12s %12s %14s\n' N seconds vec/s "peak MB" "file MB" "input MB" "peak B/vector"
for n in ${sizes//,/ }; do
  dir="$work/clustered-$n"
  mkdir -p "$dir"
  [ -s "$dir/base.npy" ] || "$generate_data" clustered "$n" "$dim" 10 "$dir" >/dev/null
  /usr/bin/time -v -o "$dir/time.txt" "$quarvo" build-index -i "$dir/base.npy" -o "$dir/index.qvi" \
    -t "$threads" --quiet > "$dir/build.log" 2>&1
  wall=$(wall_seconds "$dir/time.txt")
  rss=$(peak_rss_kb "$dir/time.txt")
  file=$(stat -c %s "$dir/index.qvi")
  input=$(stat -c %s "$dir/base.npy")
  awk -v n="$n" -v w="$wall" -v r="$rss" -v f="$file" -v i="$input" 'BEGIN {
    printf "%10d %10.1f %10.0f %12.1f %12.1f %12.1f %14.0f\n", n, w, n / w, r / 1024, f / 1048576, i / 1048576, r * 1024 / n }'
done

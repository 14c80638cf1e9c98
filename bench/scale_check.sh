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
quarvo="${QUARVO_BULK:-$repo/build/release/quarvo-tools/quarvo-bulk}"
[ -x "$quarvo" ] || { echo "no quarvo-bulk at $quarvo (set QUARVO_BULK)" >&2; exit 1; }
mkdir -p "$work/bin"
if [ ! -x "$work/bin/generate_data" ] || [ "$here/peers/generate_data.cpp" -nt "$work/bin/generate_data" ]; then
  "${CXX:-g++}" -std=c++20 -O3 -march=native -o "$work/bin/generate_data" "$here/peers/generate_data.cpp"
fi
printf '%10s %10s %10s %12s %12s %12s %14s\n' N seconds vec/s "peak MB" "file MB" "input MB" "peak B/vector"
for n in ${sizes//,/ }; do
  dir="$work/clustered-$n"
  mkdir -p "$dir"
  [ -s "$dir/base.npy" ] || "$work/bin/generate_data" clustered "$n" "$dim" 10 "$dir" >/dev/null
  /usr/bin/time -v -o "$dir/time.txt" "$quarvo" build-index -i "$dir/base.npy" -o "$dir/index.qvi" \
    -t "$threads" --quiet > "$dir/build.log" 2>&1
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$dir/time.txt")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/time.txt")
  file=$(stat -c %s "$dir/index.qvi")
  input=$(stat -c %s "$dir/base.npy")
  awk -v n="$n" -v w="$wall" -v r="$rss" -v f="$file" -v i="$input" 'BEGIN {
    printf "%10d %10.1f %10.0f %12.1f %12.1f %12.1f %14.0f\n", n, w, n / w, r / 1024, f / 1048576, i / 1048576, r * 1024 / n }'
done

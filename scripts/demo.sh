#!/usr/bin/env bash
# Builds quarvo-bulk (release), generates a small reproducible data set, builds an
# index from it with progress, queries it with one of its own vectors, measures
# recall and speed on held-out queries and prints the index's info. Data goes to ${QUARVO_DEMO_DIR:-/tmp/quarvo-demo}.
set -euo pipefail
cd "$(dirname "$0")/.."
root="${QUARVO_BUILD_ROOT:-build}"
demo="${QUARVO_DEMO_DIR:-/tmp/quarvo-demo}"
count="${QUARVO_DEMO_COUNT:-20000}"
dim="${QUARVO_DEMO_DIM:-128}"

# Only the executable: the tests and benchmarks are not needed here.
QUARVO_TARGETS=quarvo-bulk bash scripts/build.sh release
exe="$root/release/quarvo-tools/quarvo-bulk"

mkdir -p "$demo"
echo "== Generating $count vectors of dimension $dim in $demo"
python3 scripts/generate_vectors.py "$demo/vectors.npy" --count "$count" --dim "$dim" \
  --seed 42 --query-row 1234 --query-out "$demo/query.f32" --queries 1000 --queries-out "$demo/queries.npy"

echo "== build-index"
"$exe" build-index -i "$demo/vectors.npy" -o "$demo/index.qvi" --telemetry
echo "== query (row 1234 of the data: it comes first, at distance 0)"
"$exe" query -i "$demo/index.qvi" -q "$demo/query.f32" -k 10
echo "== bench (1,000 held-out queries, recall against brute force)"
"$exe" bench -i "$demo/index.qvi" -q "$demo/queries.npy" --ef 50,100 --exact
echo "== info"
"$exe" info -i "$demo/index.qvi"

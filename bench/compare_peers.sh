#!/usr/bin/env bash
# Builds the same data sets with quarvo-bulk, hnswlib and FAISS and measures
# each with the same queries: build time and vectors per second, peak memory of
# the build (/usr/bin/time -v), index file size, load time, recall@10 and QPS
# (all threads and one thread), then prints a table with our ratio to the best
# peer. All three build cosine indices with M = 16, ef_construction = 100.
#
# Usage: bench/compare_peers.sh [options]
#   --sets "clustered:100000:128 embedding:50000:768"   data sets (kind:N:D)
#   --queries 1000          held-out queries per set
#   --threads N             threads for builds and the multi-threaded queries
#                           (default: all logical processors)
#   --efs 50,100            ef values of the main table
#   --sweep 10,16,...       ef values of the one-thread sweep (QPS at equal recall)
#   --only "ours hnswlib faiss"   systems to run
#   --work DIR              data, indices and logs (default /tmp/quarvo-compare)
#   --quick                 one small set (20000 x 128, 200 queries)
# Environment: QUARVO_BULK (the executable; default: build/release, built on
# demand), CXX (default g++).
#
# The peers are compiled here from bench/peers/ with -O3 -march=native; hnswlib
# is header-only, FAISS is Debian's prebuilt library driven by that program.
# The build figures are whole-process wall time (read, build, write), the same
# way for every system; peak memory is the maximum resident set of that process.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"

sets="clustered:100000:128 embedding:50000:768"
queries=1000
threads="$(nproc)"
efs="50,100"
sweep="10,16,24,32,50,64,100,150,200,300"
systems="ours hnswlib faiss"
work=/tmp/quarvo-compare
while [ $# -gt 0 ]; do
  case "$1" in
    --sets) sets="$2"; shift 2 ;;
    --queries) queries="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --efs) efs="$2"; shift 2 ;;
    --sweep) sweep="$2"; shift 2 ;;
    --only) systems="$2"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --quick) sets="clustered:20000:128"; queries=200; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

cxx="${CXX:-g++}"
bin="$work/bin"
mkdir -p "$bin"
results="$work/results.txt"
: > "$results"

# ---- tools
quarvo="${QUARVO_BULK:-$repo/build/release/quarvo-tools/quarvo-bulk}"
if [ ! -x "$quarvo" ]; then
  echo "building quarvo-bulk (release)..." >&2
  QUARVO_JOBS="${QUARVO_JOBS:-2}" bash "$repo/scripts/build.sh" release >/dev/null
  quarvo="$repo/build/release/quarvo-tools/quarvo-bulk"
fi
compile() {  # name, extra flags...
  local name="$1"; shift
  if [ ! -x "$bin/$name" ] || [ "$here/peers/$name.cpp" -nt "$bin/$name" ]; then
    echo "compiling $name..." >&2
    "$cxx" -std=c++20 -O3 -march=native -o "$bin/$name" "$here/peers/$name.cpp" "$@"
  fi
}
compile generate_data
compile hnswlib_peer -pthread
compile faiss_peer -fopenmp -lfaiss -lblas -llapack

# Runs a command under /usr/bin/time -v; appends wall seconds and peak RSS (kB)
# to the results as key=value pairs with the given prefix.
timed() {  # prefix, log, command...
  local prefix="$1" log="$2"; shift 2
  /usr/bin/time -v -o "$log.time" "$@" >"$log" 2>&1 || { echo "failed: $* (see $log)" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$log.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log.time")
  echo "$prefix build_wall=$wall peak_kb=$rss" >> "$results"
}

for set in $sets; do
  IFS=: read -r kind n dim <<< "$set"
  name="$kind-${n}x$dim"
  dir="$work/$name-q$queries"
  mkdir -p "$dir"
  if [ ! -s "$dir/truth.npy" ]; then
    echo "[$name] generating data and exact neighbours..." >&2
    "$bin/generate_data" "$kind" "$n" "$dim" "$queries" "$dir" >&2
  fi
  for system in $systems; do
    p="set=$name system=$system n=$n"
    echo "[$name] $system: build on $threads threads..." >&2
    case "$system" in
      ours)
        index="$dir/ours.qvi"
        timed "$p" "$dir/ours.build.log" "$quarvo" build-index -i "$dir/base.npy" -o "$index" \
          -m 16 -e 100 -t "$threads" --quiet ;;
      hnswlib|faiss)
        index="$dir/$system.idx"
        timed "$p" "$dir/$system.build.log" "$bin/${system}_peer" build "$dir/base.npy" "$index" \
          16 100 "$threads" ;;
    esac
    echo "$p file_bytes=$(stat -c %s "$index")" >> "$results"
    for run in "$threads:$efs" "1:$sweep"; do
      t="${run%%:*}"; list="${run#*:}"
      echo "[$name] $system: queries on $t thread(s), ef $list..." >&2
      log="$dir/$system.search.t$t.log"
      case "$system" in
        ours)
          "$quarvo" bench -i "$index" -q "$dir/queries.npy" -g "$dir/truth.npy" --ef "$list" \
            -t "$t" -k 10 2> "$log" || { cat "$log" >&2; exit 1; }
          awk -v p="$p" -v t="$t" '
            /^Loaded:/ { gsub(/[()s]/, "", $NF); print p, "load_seconds=" $NF }
            /^ +[0-9]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+$/ {
              print p, "ef=" $1, "threads=" t, "recall=" $2, "qps=" $3, "p50_ms=" $4, "p99_ms=" $5 }
          ' "$log" >> "$results" ;;
        hnswlib|faiss)
          "$bin/${system}_peer" search "$index" "$dir/queries.npy" "$dir/truth.npy" "$list" "$t" 10 \
            > "$log" || { cat "$log" >&2; exit 1; }
          grep -v '^system=faiss-batch' "$log" | sed -n 's/^system=[a-z]* //p' | sed "s/^/$p /" \
            >> "$results"
          grep '^system=faiss-batch' "$log" | sed "s/^system=faiss-batch /set=$name system=faiss-batch n=$n /" \
            >> "$results" || true ;;
      esac
    done
  done
done

python3 - "$results" "$threads" "$efs" <<'PY'
import sys, collections
path, threads, efs = sys.argv[1], sys.argv[2], [int(e) for e in sys.argv[3].split(",")]
rows = collections.defaultdict(dict)          # (set, system) -> build/load figures
runs = collections.defaultdict(dict)          # (set, system, threads) -> {ef: figures}
for line in open(path):
    kv = dict(item.split("=", 1) for item in line.split())
    key = (kv.pop("set"), kv.pop("system"))
    if "ef" in kv:
        ef, t = int(kv.pop("ef")), kv.pop("threads")
        runs[key + (t,)][ef] = {k: float(v) for k, v in kv.items()}
    else:
        rows[key].update({k: float(v) for k, v in kv.items()})

def ratio(ours, peers, higher_is_better):
    peers = [p for p in peers if p is not None]
    if ours is None or not peers:
        return "-"
    best = max(peers) if higher_is_better else min(peers)
    return "%.2fx" % (ours / best) if best else "-"

def qps_at_recall(points, target):
    """QPS at `target` recall, interpolated between the sweep points around it."""
    pts = sorted((p["recall"], p["qps"]) for p in points.values())
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= target <= r1 and r1 > r0:
            return q0 + (q1 - q0) * (target - r0) / (r1 - r0)
    for r, q in pts:
        if abs(r - target) < 1e-9:
            return q
    return None

sets = sorted({s for s, _ in rows}, key=lambda s: list(dict.fromkeys(s for s, _ in rows)).index(s))
peers = ["hnswlib", "faiss"]
for s in sets:
    print()
    print("== %s (M 16, ef_construction 100, cosine; build on %s threads) ==" % (s, threads))
    systems = [x for x in ["ours"] + peers if (s, x) in rows]
    def fig(system, key):
        return rows.get((s, system), {}).get(key)
    head = "%-28s" % "" + "".join("%12s" % x for x in systems) + "%14s" % "ours/best"
    print(head)
    def line(label, key, fmt, higher, scale=1.0, derive=None):
        vals = {}
        for x in systems:
            v = derive(x) if derive else fig(x, key)
            vals[x] = None if v is None else v * scale
        cells = "".join("%12s" % ("-" if vals[x] is None else fmt % vals[x]) for x in systems)
        r = ratio(vals.get("ours"), [vals.get(p) for p in peers if p in vals], higher)
        print("%-28s%s%14s" % (label, cells, r))
    line("build seconds", "build_wall", "%.2f", False)
    line("build vectors/s", None, "%.0f", True,
         derive=lambda x: fig(x, "n") / fig(x, "build_wall") if fig(x, "build_wall") else None)
    line("peak build memory MB", "peak_kb", "%.1f", False, scale=1 / 1024)
    line("index file MB", "file_bytes", "%.1f", False, scale=1 / 1048576)
    line("load seconds", "load_seconds", "%.3f", False)
    for t in dict.fromkeys([threads, "1"]):
        for ef in efs:
            def get(x, k, t=t, ef=ef):
                return runs.get((s, x, t), {}).get(ef, {}).get(k)
            line("recall@10 ef %d (%st)" % (ef, t), None, "%.4f", True,
                 derive=lambda x, get=get: get(x, "recall"))
            line("QPS ef %d (%s thr)" % (ef, t), None, "%.0f", True,
                 derive=lambda x, get=get: get(x, "qps"))
            line("p99 ms ef %d (%s thr)" % (ef, t), None, "%.3f", False,
                 derive=lambda x, get=get: get(x, "p99_ms"))
    batch = runs.get((s, "faiss-batch", threads), {})
    if batch:
        print("%-28s%s" % ("faiss batch-call QPS", "  ".join(
            "ef %d: %.0f (%st)" % (ef, batch[ef]["qps"], threads) for ef in efs if ef in batch)))
    for target in (0.90, 0.95, 0.99):
        line("1-thr QPS @ recall %.2f" % target, None, "%.0f", True,
             derive=lambda x, target=target: qps_at_recall(runs.get((s, x, "1"), {}), target)
             if runs.get((s, x, "1")) else None)
print()
print("ratios: ours / best peer (higher is better for throughput and recall, lower for")
print("seconds, memory and size); raw figures in", path)
PY

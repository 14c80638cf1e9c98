#!/usr/bin/env python3
"""Contiguous-row shards searched all together against k-means shards with
routing: builds one clustered data set whole and in each shard count with
build_sharded(partition="rows"|"kmeans") on a LocalCluster, then runs
`quarvo-bulk bench -i DIR --probe P` on every set and prints build time,
shard sizes, the default probe and recall@10 and QPS per probe and ef.

    PYTHONPATH=build/release/python QUARVO_BULK=build/release/quarvo-tools/quarvo-bulk \\
        python3 bench/routed_shards.py [--n 1000000] [--dim 128] [--shards 4,16] [--ef 50,100]

Running it again measures the sets built before (build_sharded keeps them).
The data (base.npy, queries.npy, truth.npy: 1,000 held-out queries and their
exact cosine top-10) comes from bench/peers/generate_data, as in
bench/dask_sharded.py, and is kept in --work.
"""

import argparse
import json
import logging
import os
import re
import resource
import subprocess
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

from quarvo.distributed import build_sharded

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dask_sharded import data_set  # noqa: E402


def peak_memory():
    """(own, largest child's) peak resident memory of a worker, in KiB."""
    return (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def bench(executable, index, folder, efs, probe, threads):
    """(ef, recall@10, QPS) rows of one `bench` run."""
    command = [executable, "bench", "-i", index, "-q", os.path.join(folder, "queries.npy"),
               "-g", os.path.join(folder, "truth.npy"), "--ef", ",".join(map(str, efs)),
               "-t", str(threads)]  # fmt: skip
    if probe is not None:
        command += ["--probe", str(probe)]
    run = subprocess.run(command, capture_output=True, text=True, check=True)
    rows = re.findall(r"\n +(\d+) +([0-9.]+) +([0-9.]+) ", run.stderr)
    return [(int(ef), float(recall), float(qps)) for ef, recall, qps in rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--shards", default="4,16")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--ef", default="50,100")
    parser.add_argument("--threads", type=int, default=2, help="bench search threads")
    parser.add_argument("--sets", default="whole,rows,kmeans",
                        help="which of whole, rows, kmeans to build")
    parser.add_argument("--repeat", type=int, default=3, help="bench runs per configuration")
    parser.add_argument("--work", default="/tmp/quarvo-dask")
    args = parser.parse_args()
    logging.basicConfig(format="  %(message)s")
    logging.getLogger("quarvo.distributed").setLevel(logging.INFO)
    efs = [int(ef) for ef in args.ef.split(",")]
    counts = [int(s) for s in args.shards.split(",")]
    executable = os.environ["QUARVO_BULK"]

    folder = data_set(args.work, args.n, args.dim, 1000)
    base = os.path.join(folder, "base.npy")
    kinds = args.sets.split(",")
    sets = [("whole", 1)] if "whole" in kinds else []
    sets += [(kind, count) for count in counts for kind in ("rows", "kmeans") if kind in kinds]
    built = {}
    with LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        for kind, count in sets:
            out = os.path.join(folder, f"{kind}-{count}")
            start = time.perf_counter()
            build_sharded(
                client, base, out, shards=count,
                threads_per_shard=args.workers if count == 1 else 1,
                partition="rows" if kind == "whole" else kind,
            )  # fmt: skip
            seconds = time.perf_counter() - start
            with open(os.path.join(out, "manifest.json")) as file:
                manifest = json.load(file)
            built[(kind, count)] = (out, seconds, manifest)
            rows = [entry["rows"] for entry in manifest["shards"]]
            sizes = [os.path.getsize(os.path.join(out, e["file"])) / 2**20 for e in manifest["shards"]]
            print(f"built {kind} x {count}: {seconds:.0f} s, shard rows {min(rows)} to "
                  f"{max(rows)}, files {sum(sizes):.0f} MB ({min(sizes):.1f} to "
                  f"{max(sizes):.1f} MB), default probe {manifest['default_probe']}", flush=True)
            for worker, (own, child) in sorted(client.run(peak_memory).items()):
                print(f"  worker {worker}: peak RSS {own / 1024:.0f} MB itself, "
                      f"{child / 1024:.0f} MB its largest build process (so far)", flush=True)

    print(f"\ndata: {args.n} x {args.dim} clustered, 1000 held-out queries, exact top-10; "
          f"bench on {args.threads} threads, median QPS of {args.repeat} runs taken in turn")
    runs = []
    for (kind, count), (out, _, manifest) in built.items():
        probes = [None]
        if kind == "kmeans":
            default = manifest["default_probe"]
            probes = sorted({1, default, min(count, 2 * default), count})
        runs += [(kind, count, out, probe) for probe in probes]
    # Every configuration once per round, so that the machine's load falls on
    # all of them alike.
    measured = {}
    for _ in range(args.repeat):
        for kind, count, out, probe in runs:
            for ef, recall, qps in bench(executable, out, folder, efs, probe, args.threads):
                measured.setdefault((kind, count, probe, ef), []).append((recall, qps))
    print(f"{'shards':>6} {'partition':>9} {'probe':>5} {'ef':>5} {'recall@10':>10} {'QPS':>9}")
    for (kind, count, probe, ef), results in measured.items():
        recall = results[0][0]
        qps = float(np.median([r[1] for r in results]))
        shown = count if probe is None else probe
        print(f"{count:>6} {kind:>9} {shown:>5} {ef:>5} {recall:>10.4f} {qps:>9.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

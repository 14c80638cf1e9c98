#!/usr/bin/env python3
"""Builds a clustered data set in shards with quarvo.distributed.build_sharded
on a LocalCluster, serves it with ShardedIndex (shards held by the workers, and
all in this process) and prints build time, file sizes, load time, recall@10
against exact ground truth, queries per second and batch latency.

    PYTHONPATH=build/release/python QUARVO_BULK=build/release/quarvo-tools/quarvo-bulk \\
        python3 bench/dask_sharded.py [--n 1000000] [--dim 128] [--shards 8] [--workers 2]

The data (base.npy, queries.npy, truth.npy) comes from bench/peers/generate_data
(compiled on first use) and is kept in --work for later runs.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np
from distributed import Client, LocalCluster

from quarvo.distributed import ShardedIndex, build_sharded

HERE = os.path.dirname(os.path.abspath(__file__))


def data_set(work, n, dim, queries):
    """The data directory, generated unless it is there already."""
    folder = os.path.join(work, f"clustered-{n}-{dim}")
    if os.path.exists(os.path.join(folder, "truth.npy")):
        return folder
    os.makedirs(os.path.join(work, "bin"), exist_ok=True)
    generator = os.path.join(work, "bin", "generate_data")
    source = os.path.join(HERE, "peers", "generate_data.cpp")
    if not os.path.exists(generator) or os.path.getmtime(source) > os.path.getmtime(generator):
        compiler = os.environ.get("CXX", "g++")
        command = [compiler, "-std=c++20", "-O3", "-march=native", "-o", generator, source]
        subprocess.run(command, check=True)
    os.makedirs(folder, exist_ok=True)
    command = [generator, "clustered", str(n), str(dim), str(queries), folder]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return folder


def recall_at_10(ids, truth):
    hits = sum(len(set(ids[q, :10].tolist()) & set(truth[q, :10].tolist())) for q in range(len(ids)))
    return hits / (10 * len(ids))


def serve(label, sharded, queries, truth, efs, batch):
    for ef in efs:
        sharded.search(queries[:batch], k=10, ef=ef)  # warm-up
        latencies = []
        found = []
        start = time.perf_counter()
        for at in range(0, len(queries), batch):
            t0 = time.perf_counter()
            ids, _ = sharded.search(queries[at : at + batch], k=10, ef=ef)
            latencies.append((time.perf_counter() - t0) * 1000)
            found.append(ids)
        seconds = time.perf_counter() - start
        ids = np.concatenate(found)
        print(
            f"{label:>8} {ef:>5} {recall_at_10(ids, truth):>10.4f} {len(queries) / seconds:>10.1f}"
            f" {np.median(latencies):>12.1f} {np.percentile(latencies, 99):>12.1f}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--threads-per-shard", type=int, default=1)
    parser.add_argument("--ef", default="50,100")
    parser.add_argument("--batch", type=int, default=100, help="queries per search call")
    parser.add_argument("--work", default="/tmp/quarvo-dask")
    args = parser.parse_args()
    efs = [int(ef) for ef in args.ef.split(",")]

    folder = data_set(args.work, args.n, args.dim, args.queries)
    queries = np.load(os.path.join(folder, "queries.npy"))
    truth = np.load(os.path.join(folder, "truth.npy"))
    out = os.path.join(folder, f"shards-{args.shards}")

    with LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        paths = build_sharded(
            client, os.path.join(folder, "base.npy"), out, shards=args.shards,
            threads_per_shard=args.threads_per_shard,
        )  # fmt: skip
        build_seconds = time.perf_counter() - start
        sizes = [os.path.getsize(p) / 2**20 for p in paths]
        print(f"data: {args.n} x {args.dim} clustered, {args.queries} queries; "
              f"{args.workers} workers x 1 Dask thread, {args.threads_per_shard} build thread(s) each")
        print(f"build_sharded: {args.shards} shards in {build_seconds:.1f} s "
              f"({args.n / build_seconds:.0f} vectors/s); files {sum(sizes):.1f} MB "
              f"({min(sizes):.1f} to {max(sizes):.1f} MB per shard)")

        start = time.perf_counter()
        remote = ShardedIndex(paths, client=client)
        print(f"ShardedIndex(client=): {len(remote)} vectors loaded on the workers in "
              f"{time.perf_counter() - start:.1f} s")
        print(f"{'served':>8} {'ef':>5} {'recall@10':>10} {'QPS':>10} {'p50 batch ms':>12} "
              f"{'p99 batch ms':>12}   (batches of {args.batch} queries)")
        serve("workers", remote, queries, truth, efs, args.batch)
        del remote

        start = time.perf_counter()
        local = ShardedIndex(paths)
        load_seconds = time.perf_counter() - start
        serve("local", local, queries, truth, efs, args.batch)
        print(f"ShardedIndex(paths): loaded in this process in {load_seconds:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

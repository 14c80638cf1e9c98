"""Sharded indexes on a Dask cluster: build the shards of one vector file in
parallel on the workers, and search all shards as one index.

    from distributed import Client
    from quarvo.distributed import build_sharded, ShardedIndex

    client = Client("tcp://scheduler:8786")
    paths = build_sharded(client, "/shared/base.npy", "/shared/index/", shards=16)
    sharded = ShardedIndex(paths, client=client)   # each shard stays loaded on a worker
    ids, distances = sharded.search(queries, k=10)

Shard I of N holds the rows [floor(I*rows/N), floor((I+1)*rows/N)) of the
input file, with their global row numbers (or the entries of the ID file for
those rows) as IDs. Every shard is built by `quarvo-bulk build-index --shard
I/N` run on a worker: the workers read the input themselves, so the input and
the output directory must be at the same path on every worker (a shared
filesystem) and nothing the size of the data passes through the scheduler.
"""

import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from ._quarvo import Index
from ._quarvo import merge_nearest as _merge_nearest

__all__ = ["ShardBuildError", "ShardedIndex", "build_sharded", "shard_path"]

MISSING_ID = np.iinfo(np.uint64).max

# The last lines of a failed build's error output kept in the exception.
_ERROR_TAIL_LINES = 20


class ShardBuildError(RuntimeError):
    """Some shards could not be built; `failed` maps each shard number to its error."""

    def __init__(self, failed, count):
        self.failed = dict(sorted(failed.items()))
        lines = [f"{len(self.failed)} of {count} shards failed:"]
        lines += [f"  shard {shard}/{count}: {error}" for shard, error in self.failed.items()]
        super().__init__("\n".join(lines))


def shard_path(out_dir, shard, shards):
    """The file of shard `shard` of `shards` in `out_dir`."""
    return os.path.join(out_dir, f"shard-{shard:05d}-of-{shards:05d}.qvi")


def _executable(executable):
    """The quarvo-bulk program on this machine: the one given, $QUARVO_BULK or PATH's."""
    found = executable or os.environ.get("QUARVO_BULK") or shutil.which("quarvo-bulk")
    if not found:
        raise FileNotFoundError("quarvo-bulk not found: set QUARVO_BULK or put it on PATH")
    return found


def _loads(path):
    """Whether `path` holds an index file that loads."""
    if not os.path.exists(path):
        return False
    try:
        Index.load(path)
    except (OSError, ValueError):
        return False
    return True


def _build_shard(executable, input_path, out_path, shard, shards, options):
    """The task run on a worker: builds one shard unless its file already loads.

    Returns (out_path, built): built is False when an earlier run's file was kept.
    """
    if _loads(out_path):
        return out_path, False
    os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
    command = [
        _executable(executable),
        "build-index",
        "-i", input_path,
        "-o", out_path,
        "--shard", f"{shard}/{shards}",
        "-m", str(options["m"]),
        "-e", str(options["ef_construction"]),
        "-t", str(options["threads"]),
        "--quiet",
    ]  # fmt: skip
    if options["metric"] != "cosine":
        command += ["--metric", options["metric"]]
    if options["ids"] is not None:
        command += ["--ids", options["ids"]]
    if options["dimension"] is not None:
        command += ["-d", str(options["dimension"])]
    # The command writes its index file atomically: an interrupted build
    # leaves no file under the shard's name.
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        tail = "\n".join(run.stderr.strip().splitlines()[-_ERROR_TAIL_LINES:])
        raise RuntimeError(f"quarvo-bulk exited with status {run.returncode}: {tail}")
    return out_path, True


def build_sharded(
    client,
    input_path,
    out_dir,
    shards=16,
    m=16,
    ef_construction=100,
    metric="cosine",
    ids=None,
    threads_per_shard=0,
    *,
    dimension=None,
    retries=2,
    executable=None,
):
    """Builds the `shards` shards of `input_path` as index files in `out_dir`,
    one Dask task per shard, and returns the shard files in shard order.

    `input_path` is an NPY file or raw float32 (raw needs `dimension`); `ids`
    an optional file of one little-endian uint64 per input row. Paths are made
    absolute here and must mean the same file on every worker.
    `threads_per_shard` is the build threads of one shard (0: all the
    worker machine's processors; give workers one Dask thread each, or set
    this, so that shards on one machine do not compete). A failing shard is
    retried `retries` times; shards that still fail raise ShardBuildError
    naming them, after every other shard has finished. A shard whose file
    already exists and loads is kept, so running again after an interruption
    or a failure builds only the missing shards. `executable` is the
    quarvo-bulk path on the workers (default: $QUARVO_BULK there, or PATH).
    """
    if shards < 1:
        raise ValueError("shards must be at least 1")
    input_path = os.path.abspath(os.fspath(input_path))
    out_dir = os.path.abspath(os.fspath(out_dir))
    options = {
        "m": int(m),
        "ef_construction": int(ef_construction),
        "metric": str(metric),
        "ids": None if ids is None else os.path.abspath(os.fspath(ids)),
        "dimension": None if dimension is None else int(dimension),
        "threads": int(threads_per_shard),
    }
    paths = [shard_path(out_dir, shard, shards) for shard in range(shards)]
    futures = [
        client.submit(
            _build_shard,
            executable,
            input_path,
            paths[shard],
            shard,
            shards,
            options,
            retries=retries,
            pure=False,
            key=f"quarvo-build-shard-{shard}-of-{shards}-{os.urandom(4).hex()}",
        )
        for shard in range(shards)
    ]
    failed = {}
    for shard, future in enumerate(futures):
        try:
            future.result()
        except Exception as error:  # noqa: BLE001 - reported per shard below
            failed[shard] = f"{type(error).__name__}: {error}"
    if failed:
        raise ShardBuildError(failed, shards)
    return paths


def merge_nearest(ids, distances, k):
    """One top-k per query from the side-by-side top-k of several shards.

    `ids` and `distances` are (queries, shards * k); the result is ordered by
    distance, then ID, each ID once at its nearest distance, and padded with
    MISSING_ID and NaN where fewer than k neighbours were found.
    """
    return _merge_nearest(ids, distances, k)


class _ShardServer:
    """A Dask actor holding one shard loaded on its worker."""

    def __init__(self, path):
        self.index = Index.load(path)

    def describe(self):
        return self.index.dim, self.index.metric, len(self.index)

    def search(self, queries, k, ef):
        return self.index.search(queries, k=k, ef=ef)


def _check_compatible(paths, shapes):
    """Refuses shards that differ from the first in dimension or metric."""
    first_dim, first_metric = shapes[0][0], shapes[0][1]
    for path, (dim, metric, _) in zip(paths, shapes):
        if dim != first_dim:
            raise ValueError(
                f"Index {path!r} has dimension {dim}, but {paths[0]!r} has dimension "
                f"{first_dim}: indexes searched together must share dimension and metric"
            )
        if metric != first_metric:
            raise ValueError(
                f"Index {path!r} uses the {metric} metric, but {paths[0]!r} uses the "
                f"{first_metric} metric: indexes searched together must share dimension "
                "and metric"
            )


class ShardedIndex:
    """Several index files searched as one.

    Without `client`, every shard is loaded in this process. With a Dask
    `client`, each shard is loaded once on a worker (spread over the workers)
    and stays there; every search sends the query batch to all of them and
    merges their answers here.
    """

    def __init__(self, paths, client=None):
        self.paths = [os.path.abspath(os.fspath(p)) for p in paths]
        if not self.paths:
            raise ValueError("ShardedIndex needs at least one index file")
        self.client = client
        if client is None:
            with ThreadPoolExecutor(max_workers=min(8, len(self.paths))) as pool:
                self._local = list(pool.map(Index.load, self.paths))
            shapes = [(index.dim, index.metric, len(index)) for index in self._local]
        else:
            workers = sorted(client.scheduler_info()["workers"])
            futures = [
                client.submit(
                    _ShardServer,
                    path,
                    actor=True,
                    workers=[workers[i % len(workers)]],
                    pure=False,
                )
                for i, path in enumerate(self.paths)
            ]
            self._actors = [future.result() for future in futures]
            shapes = [call.result() for call in [a.describe() for a in self._actors]]
        _check_compatible(self.paths, shapes)
        self.dim = shapes[0][0]
        self.metric = shapes[0][1]
        self._size = sum(shape[2] for shape in shapes)

    def __len__(self):
        """Vectors held by all the shards together."""
        return self._size

    def search(self, queries, k=10, ef=None):
        """(ids uint64, distances float32) of the k nearest vectors of all shards
        for every query, nearest first, as Index.search returns them: shape (k,)
        for one query vector, (n, k) for n queries."""
        if k < 1:
            raise ValueError("k must be at least 1")
        queries = np.ascontiguousarray(queries, dtype=np.float32)
        single = queries.ndim == 1
        batch = queries.reshape(1, -1) if single else queries
        if self.client is None:
            with ThreadPoolExecutor(max_workers=min(8, len(self._local))) as pool:
                parts = list(pool.map(lambda index: index.search(batch, k=k, ef=ef), self._local))
        else:
            calls = [actor.search(batch, k, ef) for actor in self._actors]
            parts = [call.result() for call in calls]
        ids, distances = merge_nearest(
            np.concatenate([p[0] for p in parts], axis=1),
            np.concatenate([p[1] for p in parts], axis=1),
            k,
        )
        return (ids[0], distances[0]) if single else (ids, distances)

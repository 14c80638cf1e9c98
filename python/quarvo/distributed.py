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

With `partition="kmeans"` the shards are instead the cells of a k-means
partition of the rows (see quarvo.partition), balanced so that no shard holds
more than 1.25 times the mean, and a search sends each query only to the
`probe` shards whose centroids are nearest it.

The output directory holds manifest.json (see quarvo.manifest): the shard
files with their checksums, the settings they share, and the routing.
`ShardedIndex.open(out_dir)` and `quarvo-bulk query|bench -i out_dir/` open
the whole set from it.
"""

import logging
import os
import shutil
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import partition as partitioning
from ._quarvo import DEFAULT_EF_CONSTRUCTION, DEFAULT_M, Index, nearest_shards
from ._quarvo import merge_nearest as _merge_nearest
from .manifest import (
    FORMAT_VERSION,
    MANIFEST_NAME,
    ManifestError,
    file_crc32,
    read_manifest,
    write_manifest,
)

__all__ = [
    "ManifestError",
    "ShardBuildError",
    "ShardUnavailableError",
    "ShardedIndex",
    "build_sharded",
    "shard_path",
]

MISSING_ID = np.iinfo(np.uint64).max

_log = logging.getLogger(__name__)

# The last lines of a failed build's error output kept in the exception.
_ERROR_TAIL_LINES = 20


class ShardBuildError(RuntimeError):
    """Some shards could not be built; `failed` maps each shard number to its error."""

    def __init__(self, failed, count):
        self.failed = dict(sorted(failed.items()))
        lines = [f"{len(self.failed)} of {count} shards failed:"]
        lines += [f"  shard {shard}/{count}: {error}" for shard, error in self.failed.items()]
        super().__init__("\n".join(lines))


class ShardUnavailableError(RuntimeError):
    """A shard's worker stopped answering; the message names the shard."""


def shard_path(out_dir, shard, shards):
    """The file of shard `shard` of `shards` in `out_dir`."""
    return os.path.join(out_dir, f"shard-{shard:05d}-of-{shards:05d}.qvi")


def _row_list_path(out_dir, shard, shards):
    """The row numbers of shard `shard` of a k-means partition."""
    return os.path.join(out_dir, f"shard-{shard:05d}-of-{shards:05d}.rows.npy")


_CENTROIDS_NAME = "centroids.npy"
_BUILDING_SUFFIX = ".building.qvi"
_PARTITION_STATE = ".partition"


def _executable(executable):
    """The quarvo-bulk program on this machine: the one given, $QUARVO_BULK,
    PATH's, or the one pip installed inside this package."""
    from ._command import PROGRAM

    packaged = str(PROGRAM) if PROGRAM.is_file() else None
    found = (executable or os.environ.get("QUARVO_BULK") or shutil.which("quarvo-bulk")
             or packaged)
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


def _building_path(out_path, run):
    """Where run `run` builds a shard before moving it to `out_path`."""
    return f"{out_path}.{run}-{os.getpid()}{_BUILDING_SUFFIX}"


def _build_shard(executable, input_path, out_path, shard, shards, options, expected_crc32, run):
    """The task run on a worker: builds one shard unless its file already loads
    (and, when the manifest has its checksum, matches it).

    The shard is built under a name of its own and moved into place only while
    `run` is still the directory's latest build: a task of an interrupted run
    that is still going when the build is run again cannot replace the new
    run's file. Returns (out_path, built, crc32): built is False when an
    earlier run's file was kept.
    """
    if _loads(out_path):
        crc32 = file_crc32(out_path)
        if expected_crc32 is None or crc32 == expected_crc32:
            return out_path, False, crc32
    out_dir = os.path.dirname(out_path)
    building = _building_path(out_path, run)
    command = [
        _executable(executable),
        "build-index",
        "-i", input_path,
        "-o", building,
        "-m", str(options["m"]),
        "-e", str(options["ef_construction"]),
        "-t", str(options["threads"]),
        "--quiet",
    ]  # fmt: skip
    if options["partition"] == "kmeans":
        command += ["--rows", _row_list_path(os.path.dirname(out_path), shard, shards)]
    else:
        command += ["--shard", f"{shard}/{shards}"]
    if options["metric"] != "cosine":
        command += ["--metric", options["metric"]]
    if options["precision"] != "f32":
        command += ["--precision", options["precision"]]
    if options["ids"] is not None:
        command += ["--ids", options["ids"]]
    if options["dimension"] is not None:
        command += ["-d", str(options["dimension"])]
    # The command writes its index file atomically: an interrupted build
    # leaves no file under the shard's name.
    finished = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if finished.returncode != 0:
        tail = "\n".join(finished.stderr.strip().splitlines()[-_ERROR_TAIL_LINES:])
        raise RuntimeError(f"quarvo-bulk exited with status {finished.returncode}: {tail}")
    crc32 = file_crc32(building)
    latest = (read_manifest(out_dir) or {}).get("run")
    if latest != run:
        os.remove(building)
        raise RuntimeError(f"a later build of {out_dir!r} has started: this one's shard is dropped")
    os.replace(building, out_path)
    return out_path, True, crc32


def _input_shape(input_path, dimension):
    """(rows, dimension) of the input, read on a worker."""
    return tuple(partitioning.open_rows(input_path, dimension).shape)


def _settings(input_path, options, shards, seed):
    """What a kept file must have been built with (the build threads aside)."""
    kept = {name: value for name, value in options.items() if name != "threads"}
    return dict(kept, input=input_path, shards=shards, seed=seed)


def _start_manifest(out_dir, settings, dimension, previous):
    """The manifest of this build: the previous run's when it was made with
    the same settings (its checksums and partition are then kept), a new one
    otherwise. Files of a build with other settings are refused."""
    if previous is not None and previous.get("build") != settings:
        raise ManifestError(
            f"{out_dir!r} holds a set built with other settings ({previous.get('build')}); "
            "delete it or build into another directory"
        )
    if previous is not None:
        return previous
    shards = settings["shards"]
    return {
        "format_version": FORMAT_VERSION,
        "complete": False,
        "dimension": dimension,
        "metric": settings["metric"],
        "precision": settings["precision"],
        "partition": settings["partition"],
        "centroids": None,
        "default_probe": None,
        "shards": [
            {"file": os.path.basename(shard_path(out_dir, i, shards)), "rows": None, "crc32": None}
            for i in range(shards)
        ],
        "build": settings,
    }


def _partition_rows(client, input_path, out_dir, manifest, rows, block_rows, sample_rows):
    """Runs the k-means partition as tasks on the workers and records the
    centroids file and the shards' row counts in the manifest (kept from an
    earlier run when it finished its partition)."""
    settings = manifest["build"]
    shards, dimension, metric = settings["shards"], settings["dimension"], settings["metric"]
    lists = [_row_list_path(out_dir, i, shards) for i in range(shards)]
    centroids_path = os.path.join(out_dir, _CENTROIDS_NAME)
    if manifest["centroids"] and all(os.path.exists(p) for p in lists + [centroids_path]):
        return np.load(centroids_path)
    state_dir = os.path.join(out_dir, _PARTITION_STATE)
    os.makedirs(state_dir, exist_ok=True)
    start = time.perf_counter()
    centroids = client.submit(
        partitioning.train_centroids, input_path, dimension, shards, metric, settings["seed"],
        sample_rows, centroids_path, pure=False,
    ).result()  # fmt: skip
    bounds = list(range(0, rows, block_rows)) + [rows]
    blocks = len(bounds) - 1
    centroids_future = client.scatter(centroids, broadcast=True)
    sizes = client.gather([
        client.submit(
            partitioning.rank_block, input_path, dimension, bounds[b], bounds[b + 1],
            centroids_future, metric, state_dir, b, pure=False,
        )
        for b in range(blocks)
    ])  # fmt: skip
    _log.info("k-means and nearest centroids of %d rows in %.1f s", rows, time.perf_counter() - start)
    _balance(client, input_path, settings, centroids_future, state_dir, sizes, rows)
    counts = client.submit(
        partitioning.write_row_lists, state_dir, blocks, shards, lists, pure=False
    ).result()
    shutil.rmtree(state_dir, ignore_errors=True)
    _log.info("partition of %d rows written in %.1f s", rows, time.perf_counter() - start)
    for entry, count in zip(manifest["shards"], counts):
        entry["rows"] = int(count)
    manifest["centroids"] = _CENTROIDS_NAME
    write_manifest(out_dir, manifest)
    return centroids


def _balance(client, input_path, settings, centroids_future, state_dir, sizes, rows):
    """The balancing rounds of the partition (see quarvo.partition): until no
    shard holds more than its capacity, the blocks (`sizes`: rows per block
    and shard) spill every full shard's surplus into shards still open."""
    shards, dimension, metric = settings["shards"], settings["dimension"], settings["metric"]
    limit = partitioning.capacity(rows, shards)
    closed = np.zeros(shards, dtype=bool)
    for round_number in range(shards):
        sizes = np.asarray(sizes)
        totals = sizes.sum(axis=0)
        if np.all(totals <= limit):
            break
        closed |= totals >= limit
        quotas = partitioning.spill_quotas(sizes, limit)
        spilling = [b for b in range(len(sizes)) if quotas[b].any()]
        spilled = client.gather([
            client.submit(
                partitioning.spill_block, input_path, dimension, centroids_future, metric,
                state_dir, b, quotas[b], closed, pure=False,
            )
            for b in spilling
        ])  # fmt: skip
        sizes = sizes.copy()
        sizes[spilling] = spilled
        _log.info("balancing round %d: %d rows moved", round_number + 1, int(quotas.sum()))


def _choose_probe(client, paths, input_path, dimension, centroids, metric, ids, seed, count):
    """The smallest probe whose routed top-10 keeps at least 99% of the
    all-shard top-10 on `count` rows of the input (a row's own ID left out of
    its answers): the recall@10 of routed search is then within 0.01 of the
    all-shard search's."""
    k = 10
    shape = client.submit(_input_shape, input_path, dimension, pure=False).result()
    picked = np.sort(
        np.random.default_rng(seed + 1).choice(shape[0], size=min(count, shape[0]), replace=False)
    )
    queries = client.submit(
        partitioning.read_rows, input_path, dimension, picked, pure=False
    ).result()
    own = picked.astype(np.uint64)
    if ids is not None:
        own = client.submit(_read_ids, ids, picked, pure=False).result()
    finite = np.all(np.isfinite(queries), axis=1)
    queries, own = queries[finite], own[finite]
    answers = client.gather([
        client.submit(_search_file, path, queries, k + 1, pure=False) for path in paths
    ])  # fmt: skip
    answers = [_widened(ids, distances, k + 1) for ids, distances in answers]
    shards = len(paths)
    ids_all = np.stack([a[0] for a in answers], axis=1)  # (queries, shards, k + 1)
    distances_all = np.stack([a[1] for a in answers], axis=1)
    ids_all = np.where(ids_all == own[:, None, None], MISSING_ID, ids_all)
    order = nearest_shards(queries, centroids, metric, shards)
    ids_all = np.take_along_axis(ids_all, order[:, :, None], axis=1)
    distances_all = np.take_along_axis(distances_all, order[:, :, None], axis=1)

    def top(probe):
        found, _ = merge_nearest(
            ids_all[:, :probe].reshape(len(queries), -1),
            distances_all[:, :probe].reshape(len(queries), -1),
            k,
        )
        return found

    everything = top(shards)
    for probe in range(1, shards):
        kept = [
            len(set(a[a != MISSING_ID]) & set(b[b != MISSING_ID]))
            for a, b in zip(top(probe), everything)
        ]
        reference = np.sum(everything != MISSING_ID)
        if reference == 0 or np.sum(kept) >= 0.99 * reference:
            return probe
    return shards


def _read_ids(ids_path, rows):
    """The ID file's entries of the given rows."""
    return np.asarray(np.memmap(ids_path, dtype="<u8", mode="r")[rows], dtype=np.uint64)


def _widened(ids, distances, k):
    """A shard's answer padded to k columns (a shard smaller than k answers
    with one column per row it holds)."""
    missing = k - ids.shape[-1]
    if missing <= 0:
        return ids, distances
    pad = [(0, 0)] * (ids.ndim - 1) + [(0, missing)]
    return (np.pad(ids, pad, constant_values=MISSING_ID),
            np.pad(distances, pad, constant_values=np.nan))


def _search_file(path, queries, k):
    """Runs on a worker: searches one index file."""
    return Index.load(path).search(queries, k=k)


def _build_all(client, executable, input_path, out_dir, manifest, options, retries):
    """Builds (or keeps) every shard as one task each; records each shard's
    checksum in the manifest as it finishes. Raises ShardBuildError naming
    the shards that failed, once every other shard has finished."""
    shards = len(manifest["shards"])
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
            manifest["shards"][shard]["crc32"],
            manifest["run"],
            retries=retries,
            pure=False,
            key=f"quarvo-build-shard-{shard}-of-{shards}-{os.urandom(4).hex()}",
        )
        for shard in range(shards)
    ]
    failed = {}
    try:
        for shard, future in enumerate(futures):
            try:
                _, _, crc32 = future.result()
            except Exception as error:  # noqa: BLE001 - reported per shard below
                failed[shard] = f"{type(error).__name__}: {error}"
                continue
            if manifest["shards"][shard]["crc32"] != crc32:
                manifest["shards"][shard]["crc32"] = crc32
                write_manifest(out_dir, manifest)
    except BaseException:
        # Interrupted: shards not started yet are not started at all.
        client.cancel(futures)
        raise
    if failed:
        raise ShardBuildError(failed, shards)
    return paths


def build_sharded(
    client,
    input_path,
    out_dir,
    shards=16,
    m=DEFAULT_M,
    ef_construction=DEFAULT_EF_CONSTRUCTION,
    metric="cosine",
    ids=None,
    threads_per_shard=0,
    *,
    dimension=None,
    retries=2,
    executable=None,
    partition="rows",
    precision="f32",
    seed=0,
    block_rows=1 << 18,
    sample_rows=None,
    probe_queries=300,
):
    """Builds the `shards` shards of `input_path` as index files in `out_dir`,
    one Dask task per shard, writes `out_dir`/manifest.json, and returns the
    shard files in shard order.

    `input_path` is an NPY file or raw float32 (raw needs `dimension`); `ids`
    an optional file of one little-endian uint64 per input row. Paths are made
    absolute here and must mean the same file on every worker.
    `partition` is "rows" (shard I holds a contiguous range of rows) or
    "kmeans" (shard I holds the rows nearest centroid I, balanced to at most
    1.25 times the mean; see quarvo.partition): k-means runs on `sample_rows`
    rows drawn with `seed` (default: 256 per shard, at least 50,000), the
    rows are assigned in tasks of `block_rows` rows, and the default probe
    is chosen on `probe_queries` other rows of the input and stored in the
    manifest.
    `threads_per_shard` is the build threads of one shard (0: all the
    worker machine's processors; give workers one Dask thread each, or set
    this, so that shards on one machine do not compete). A failing shard is
    retried `retries` times; shards that still fail raise ShardBuildError
    naming them, after every other shard has finished. Running again with the
    same arguments resumes: a shard whose file loads and matches the checksum
    the manifest recorded for it is kept, and only the others are built; a
    directory holding a set built with other arguments is refused.
    `executable` is the quarvo-bulk path on the workers (default:
    $QUARVO_BULK there, or PATH).
    """
    options = _shard_options(
        shards, partition, m, ef_construction, metric, precision, ids, dimension,
        threads_per_shard,
    )  # fmt: skip
    input_path = os.path.abspath(os.fspath(input_path))
    out_dir = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    rows, columns = client.submit(_input_shape, input_path, dimension, pure=False).result()
    manifest = _begin_run(out_dir, _settings(input_path, options, shards, int(seed)), int(columns))
    centroids = _assign_rows(client, input_path, out_dir, manifest, rows, block_rows, sample_rows)
    start = time.perf_counter()
    paths = _build_all(client, executable, input_path, out_dir, manifest, options, retries)
    _log.info("%d shards built or kept in %.1f s", shards, time.perf_counter() - start)
    if partition == "kmeans" and manifest["default_probe"] is None:
        _record_default_probe(client, manifest, paths, input_path, centroids, int(probe_queries))
    manifest["complete"] = True
    write_manifest(out_dir, manifest)
    return paths


def _shard_options(
    shards, partition, m, ef_construction, metric, precision, ids, dimension, threads_per_shard
):
    """What every shard of the set is built with (see build_sharded), checked,
    with the ID file's path made absolute."""
    if shards < 1:
        raise ValueError("shards must be at least 1")
    if partition not in ("rows", "kmeans"):
        raise ValueError(f"partition must be 'rows' or 'kmeans', not {partition!r}")
    return {
        "m": int(m),
        "ef_construction": int(ef_construction),
        "metric": str(metric),
        "precision": str(precision),
        "partition": partition,
        "ids": None if ids is None else os.path.abspath(os.fspath(ids)),
        "dimension": None if dimension is None else int(dimension),
        "threads": int(threads_per_shard),
    }


def _assign_rows(client, input_path, out_dir, manifest, rows, block_rows, sample_rows):
    """Gives the input's rows to the shards as the manifest's partition says
    and records their counts; returns the centroids of a k-means partition
    (k-means on `sample_rows` rows, default 256 per shard and at least
    50,000), None for contiguous ranges."""
    if manifest["partition"] != "kmeans":
        _record_row_ranges(manifest, rows)
        return None
    shards = len(manifest["shards"])
    sample = sample_rows or max(256 * shards, 50_000)
    return _partition_rows(client, input_path, out_dir, manifest, rows, int(block_rows), int(sample))


def _begin_run(out_dir, settings, dimension):
    """The manifest this run builds into (see _start_manifest), marked as this
    run's and written, with the files earlier runs left half-built removed."""
    manifest = _start_manifest(out_dir, settings, dimension, read_manifest(out_dir))
    # This run's mark: shards still being built by an earlier run are dropped.
    manifest["run"] = os.urandom(6).hex()
    write_manifest(out_dir, manifest)
    for name in os.listdir(out_dir):
        if name.endswith(_BUILDING_SUFFIX):
            os.remove(os.path.join(out_dir, name))
    return manifest


def _record_row_ranges(manifest, rows):
    """The row counts of shards of contiguous rows: shard I of N holds
    [floor(I*rows/N), floor((I+1)*rows/N))."""
    shards = len(manifest["shards"])
    for shard, entry in enumerate(manifest["shards"]):
        entry["rows"] = (shard + 1) * rows // shards - shard * rows // shards


def _record_default_probe(client, manifest, paths, input_path, centroids, probe_queries):
    """Chooses the default probe of a partitioned set (see _choose_probe) and
    records it in the manifest."""
    settings = manifest["build"]
    start = time.perf_counter()
    manifest["default_probe"] = _choose_probe(
        client, paths, input_path, settings["dimension"], centroids, settings["metric"],
        settings["ids"], settings["seed"], probe_queries,
    )  # fmt: skip
    _log.info(
        "default probe %d chosen in %.1f s", manifest["default_probe"], time.perf_counter() - start
    )


def merge_nearest(ids, distances, k):
    """One top-k per query from the side-by-side top-k of several shards.

    `ids` and `distances` are (queries, shards * k); the result is ordered by
    distance, then ID, each ID once at its nearest distance, and padded with
    MISSING_ID and NaN where fewer than k neighbours were found.
    """
    return _merge_nearest(ids, distances, k)


class _ShardServer:
    """A Dask actor holding one shard loaded on its worker."""

    def __init__(self, path, crc32=None, label=None):
        _check_shard_file(path, crc32, label)
        self.index = Index.load(path)

    def describe(self):
        return self.index.dim, self.index.metric, len(self.index)

    def search(self, queries, k, ef):
        return self.index.search(queries, k=k, ef=ef)


def _check_shard_file(path, crc32, label):
    """Refuses a shard file that is missing or differs from the manifest's checksum."""
    if crc32 is None:
        return
    if not os.path.exists(path):
        raise ManifestError(f"{label}: file {path!r} is missing")
    found = file_crc32(path)
    if found != crc32:
        raise ManifestError(
            f"{label}: file {path!r} does not match its checksum in {MANIFEST_NAME} "
            f"(crc32 {found}, expected {crc32})"
        )


def _load_checked(path, crc32, label):
    _check_shard_file(path, crc32, label)
    return Index.load(path)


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


class _LocalShards:
    """Every shard of a set loaded in this process."""

    def __init__(self, paths, checksums, labels):
        with ThreadPoolExecutor(max_workers=min(8, len(paths))) as pool:
            self.indexes = list(pool.map(_load_checked, paths, checksums, labels))

    def describe(self):
        """(dim, metric, size) of each shard."""
        return [(index.dim, index.metric, len(index)) for index in self.indexes]

    def search(self, batch, asked, rows, k, ef):
        """The answers of the `asked` shards, in that order: shard i searches
        the rows rows[i] of `batch`."""
        if not asked:  # a batch of no queries
            return []
        with ThreadPoolExecutor(max_workers=min(8, len(asked))) as pool:
            return list(
                pool.map(lambda i: self.indexes[i].search(batch[rows[i]], k=k, ef=ef), asked)
            )


class _WorkerShards:
    """Each shard of a set loaded once in an actor on a Dask worker, the
    shards dealt round the workers, and kept there."""

    def __init__(self, client, paths, checksums, labels):
        self.paths = paths
        workers = sorted(client.scheduler_info()["workers"])
        self.workers = [workers[i % len(workers)] for i in range(len(paths))]
        futures = [
            client.submit(
                _ShardServer,
                path,
                checksums[i],
                labels[i],
                actor=True,
                workers=[self.workers[i]],
                pure=False,
            )
            for i, path in enumerate(paths)
        ]
        self.actors = [future.result() for future in futures]

    def describe(self):
        """(dim, metric, size) of each shard."""
        return self._ask(range(len(self.paths)), lambda actor, _: actor.describe())

    def search(self, batch, asked, rows, k, ef):
        """As _LocalShards.search, each shard searched by its actor."""
        return self._ask(asked, lambda actor, i: actor.search(batch[rows[i]], k, ef))

    def _guarded(self, shard, action):
        """action(), with the failure of a shard whose worker died raised as
        ShardUnavailableError naming the shard."""
        try:
            return action()
        except Exception as error:  # noqa: BLE001 - named per shard below
            raise ShardUnavailableError(
                f"Shard {shard} of {len(self.paths)} ({self.paths[shard]!r}, served on "
                f"{self.workers[shard]}) did not answer: {type(error).__name__}: {error}. "
                "Open the set again to load it on the workers alive."
            ) from error

    def _ask(self, shards, request):
        """The answers of request(shard's actor, shard) for the listed shards:
        all are asked before any answer is awaited."""
        calls = [self._guarded(s, lambda s=s: request(self.actors[s], s)) for s in shards]
        return [self._guarded(s, call.result) for s, call in zip(shards, calls)]


class _Routing:
    """How a partitioned set sends a query to shards: to the `probe` whose
    centroids (one row per shard) are nearest it under `metric`."""

    def __init__(self, centroids, metric, default_probe):
        self.centroids = centroids
        self.metric = metric
        self.default_probe = default_probe

    def nearest(self, batch, probe):
        """(queries, probe) shard numbers, nearest first."""
        return nearest_shards(batch, self.centroids, self.metric, probe)


def _read_complete_manifest(out_dir):
    """The manifest of a finished build in `out_dir`; ManifestError when there
    is none or the build has not finished."""
    manifest = read_manifest(out_dir)
    if manifest is None:
        raise ManifestError(f"No {MANIFEST_NAME} in {out_dir!r}")
    if not manifest.get("complete"):
        raise ManifestError(
            f"{os.path.join(out_dir, MANIFEST_NAME)!r} describes a build that has not "
            "finished: run build_sharded again to complete it"
        )
    return manifest


class ShardedIndex:
    """Several index files searched as one.

    Without `client`, every shard is loaded in this process. With a Dask
    `client`, each shard is loaded once on a worker (spread over the workers)
    and stays there; every search sends the query batch to the shards and
    merges their answers here. `ShardedIndex.open(out_dir)` opens the set a
    build wrote, from its manifest: a partitioned set then routes each query
    to its `probe` nearest shards.
    """

    def __init__(self, paths, client=None, *, _checksums=None, _routing=None):
        self.paths = [os.path.abspath(os.fspath(p)) for p in paths]
        if not self.paths:
            raise ValueError("ShardedIndex needs at least one index file")
        self.client = client
        count = len(self.paths)
        checksums = _checksums or [None] * count
        labels = [f"Shard {i} of {count}" for i in range(count)]
        # A partitioned set's _Routing, None otherwise.
        self._routing = _routing
        if client is None:
            self._shards = _LocalShards(self.paths, checksums, labels)
        else:
            self._shards = _WorkerShards(client, self.paths, checksums, labels)
        shapes = self._shards.describe()
        _check_compatible(self.paths, shapes)
        self.dim = shapes[0][0]
        self.metric = shapes[0][1]
        self._size = sum(shape[2] for shape in shapes)

    @classmethod
    def open(cls, out_dir, client=None):
        """The set `build_sharded` wrote to `out_dir`, from its manifest.json.
        A shard file that is missing or does not match its checksum raises
        ManifestError naming it."""
        out_dir = os.path.abspath(os.fspath(out_dir))
        manifest = _read_complete_manifest(out_dir)
        entries = manifest["shards"]
        paths = [os.path.join(out_dir, entry["file"]) for entry in entries]
        routing = None
        if manifest.get("centroids"):
            centroids = np.load(os.path.join(out_dir, manifest["centroids"]))
            routing = _Routing(centroids, manifest["metric"], manifest.get("default_probe"))
        return cls(
            paths, client, _checksums=[entry["crc32"] for entry in entries], _routing=routing
        )

    @property
    def default_probe(self):
        """Shards a query goes to when search is given no probe: the set's
        default for a partitioned set, every shard otherwise."""
        if self._routing is None or self._routing.default_probe is None:
            return len(self.paths)
        return self._routing.default_probe

    def __len__(self):
        """Vectors held by all the shards together."""
        return self._size

    def search(self, queries, k=10, ef=None, probe=None):
        """(ids uint64, distances float32) of the k nearest vectors for every
        query, nearest first, as Index.search returns them: shape (k,) for one
        query vector, (n, k) for n queries, k capped at len(self). In a partitioned set each query
        goes to its `probe` nearest shards (default: the set's default probe);
        otherwise to every shard."""
        if k < 0:
            raise ValueError("k must not be negative")
        k = min(k, len(self))
        if probe is not None and probe < 1:
            raise ValueError("probe must be at least 1")
        queries = np.ascontiguousarray(queries, dtype=np.float32)
        single = queries.ndim == 1
        batch = queries.reshape(1, -1) if single else queries
        order = self._route(batch, min(len(self.paths), probe or self.default_probe))
        # The row numbers of `batch` each shard searches.
        rows = [np.flatnonzero(np.any(order == i, axis=1)) for i in range(len(self.paths))]
        asked = [i for i, shard_rows in enumerate(rows) if len(shard_rows)]
        found = dict(zip(asked, self._shards.search(batch, asked, rows, k, ef)))
        ids, distances = merge_nearest(*_side_by_side(found, rows, order, k), k)
        return (ids[0], distances[0]) if single else (ids, distances)

    def _route(self, batch, probe):
        """(queries, probe) shard numbers each query goes to, nearest first in a
        partitioned set; every shard when the set is not partitioned or probe
        names them all."""
        count = len(self.paths)
        if self._routing is None or probe >= count:
            return np.broadcast_to(np.arange(count), (len(batch), count))
        return self._routing.nearest(batch, probe)


def _side_by_side(found, shards, order, k):
    """The shards' answers as (queries, probe * k) ids and distances, merge_nearest's
    input: slot r of a query holds the answer of its r-th shard in `order`,
    padded with MISSING_ID and NaN."""
    ids = np.full((order.shape[0], order.shape[1] * k), MISSING_ID, dtype=np.uint64)
    distances = np.full(ids.shape, np.nan, dtype=np.float32)
    for shard, answer in found.items():
        shard_ids, shard_distances = _widened(*answer, k)
        rows = shards[shard]
        slot = np.argmax(order[rows] == shard, axis=1)[:, None] * k + np.arange(k)
        ids[rows[:, None], slot] = shard_ids
        distances[rows[:, None], slot] = shard_distances
    return ids, distances

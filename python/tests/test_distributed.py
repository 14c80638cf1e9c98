"""Sharded builds and searches on a LocalCluster of two worker processes."""

import os
import stat
import subprocess

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import quarvo  # noqa: E402
from conftest import clustered  # noqa: E402
from quarvo.distributed import (  # noqa: E402
    MISSING_ID,
    ShardBuildError,
    ShardedIndex,
    build_sharded,
    merge_nearest,
)

ROWS = 3000
DIM = 16
SHARDS = 4


def clustered_rows(seed, count, dim=DIM):
    return clustered(np.random.default_rng(seed), count, dim)


def true_neighbours(rows, queries, k):
    """The k nearest rows of every query under cosine distance."""
    dots = queries.astype(np.float64) @ rows.T.astype(np.float64)
    norms = np.linalg.norm(queries, axis=1)[:, None] * np.linalg.norm(rows, axis=1)[None, :]
    return np.argsort(1.0 - dots / norms, axis=1, kind="stable")[:, :k]


def recall(found, truth):
    k = truth.shape[1]
    return np.mean([len(set(found[q]) & set(truth[q])) / k for q in range(len(truth))])


def fingerprints(paths):
    """What changes when a file is written again."""
    return [(os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in paths]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """The rows and held-out queries, as NPY files."""
    folder = tmp_path_factory.mktemp("sharded")
    rows = clustered_rows(1, ROWS)
    queries = clustered_rows(2, 100)
    np.save(folder / "base.npy", rows)
    np.save(folder / "queries.npy", queries)
    return folder, rows, queries


@pytest.fixture(scope="module")
def shards(client, data):
    folder, _, _ = data
    return build_sharded(
        client, folder / "base.npy", folder / "shards", shards=SHARDS, m=32, threads_per_shard=1
    )


def failing_executable(folder, shard, times):
    """A quarvo-bulk stand-in whose builds of `shard` fail the first `times` times."""
    script = folder / f"fails-{shard.replace('/', '-')}-{times}.sh"
    counter = folder / f"count-{shard.replace('/', '-')}-{times}"
    script.write_text(
        "#!/bin/sh\n"
        f'case " $* " in *" --shard {shard} "*)\n'
        f'  n=$(cat "{counter}" 2>/dev/null || echo 0)\n'
        f'  echo $((n + 1)) > "{counter}"\n'
        f'  if [ "$n" -lt {times} ]; then echo "injected failure" >&2; exit 3; fi ;;\n'
        "esac\n"
        f'exec "{os.environ["QUARVO_BULK"]}" "$@"\n'
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script), counter


def test_shards_hold_every_row_once(shards, data):
    _, rows, _ = data
    assert [os.path.basename(p) for p in shards] == [
        f"shard-{i:05d}-of-{SHARDS:05d}.qvi" for i in range(SHARDS)
    ]
    holders = np.zeros(ROWS, dtype=int)
    for shard, path in enumerate(shards):
        index = quarvo.Index.load(path)
        begin, end = shard * ROWS // SHARDS, (shard + 1) * ROWS // SHARDS
        assert len(index) == end - begin
        # Every row searched for in every shard: found at distance 0 under its
        # own row number exactly where the shard holds it.
        ids, distances = index.search(rows, k=1, ef=len(index))
        here = (ids[:, 0] == np.arange(ROWS)) & (np.abs(distances[:, 0]) < 1e-5)
        assert np.array_equal(np.flatnonzero(here), np.arange(begin, end))
        holders += here
    assert np.all(holders == 1)


def test_merged_recall_matches_one_unsharded_index(client, shards, data):
    folder, rows, queries = data
    (whole,) = build_sharded(client, folder / "base.npy", folder / "whole", shards=1, m=32)
    truth = true_neighbours(rows, queries, 10)
    whole_ids, _ = quarvo.Index.load(whole).search(queries, k=10, ef=30)
    sharded_ids, sharded_distances = ShardedIndex(shards).search(queries, k=10, ef=30)
    assert sharded_ids.shape == (100, 10) and sharded_ids.dtype == np.uint64
    assert sharded_distances.shape == (100, 10) and sharded_distances.dtype == np.float32
    assert np.all(np.diff(sharded_distances, axis=1) >= 0)
    assert recall(sharded_ids, truth) >= recall(whole_ids, truth) - 0.02


def test_cli_bench_over_the_shards_gives_the_same_neighbours(client, shards, data):
    folder, _, queries = data
    command = [os.environ["QUARVO_BULK"], "bench", "-q", str(folder / "queries.npy")]
    for path in shards:
        command += ["-i", path]
    results = folder / "bench.npy"
    command += ["--ef", "40", "-k", "10", "-o", str(results)]
    subprocess.run(command, check=True, capture_output=True)
    bench = np.load(results)[0]  # (queries, k) records of id and distance

    local_ids, local_distances = ShardedIndex(shards).search(queries, k=10, ef=40)
    remote_ids, remote_distances = ShardedIndex(shards, client=client).search(
        queries, k=10, ef=40
    )
    np.testing.assert_array_equal(bench["id"], local_ids)
    np.testing.assert_array_equal(remote_ids, local_ids)
    np.testing.assert_allclose(bench["distance"], local_distances, atol=1e-6)
    np.testing.assert_allclose(remote_distances, local_distances, atol=1e-6)


def test_one_query_vector_gives_one_row(client, shards, data):
    _, rows, _ = data
    for sharded in (ShardedIndex(shards), ShardedIndex(shards, client=client)):
        ids, distances = sharded.search(rows[2999], k=5)
        assert ids.shape == (5,) and distances.shape == (5,)
        assert ids[0] == 2999 and distances[0] == pytest.approx(0.0, abs=1e-5)
        assert len(sharded) == ROWS


def test_a_shard_that_fails_once_succeeds_on_retry(client, data, tmp_path):
    folder, _, _ = data
    executable, attempts = failing_executable(tmp_path, "1/3", times=1)
    paths = build_sharded(
        client, folder / "base.npy", tmp_path / "out", shards=3, retries=1,
        threads_per_shard=1, executable=executable,
    )  # fmt: skip
    assert attempts.read_text().strip() == "2"
    assert len(ShardedIndex(paths)) == ROWS


def test_a_shard_that_keeps_failing_is_reported_by_number(client, data, tmp_path):
    folder, _, _ = data
    executable, attempts = failing_executable(tmp_path, "2/3", times=99)
    with pytest.raises(ShardBuildError) as raised:
        build_sharded(
            client, folder / "base.npy", tmp_path / "out", shards=3, retries=1,
            threads_per_shard=1, executable=executable,
        )  # fmt: skip
    assert set(raised.value.failed) == {2}
    assert "shard 2/3" in str(raised.value) and "injected failure" in str(raised.value)
    assert attempts.read_text().strip() == "2"  # the first try and one retry
    # The other shards are built; the failed one left no file behind.
    assert sorted(os.listdir(tmp_path / "out")) == [
        "shard-00000-of-00003.qvi",
        "shard-00001-of-00003.qvi",
    ]


def test_a_rerun_rebuilds_only_missing_or_unreadable_shards(client, data, tmp_path):
    folder, _, _ = data
    build = dict(shards=SHARDS, threads_per_shard=1)
    paths = build_sharded(client, folder / "base.npy", tmp_path, **build)
    before = fingerprints(paths)
    os.remove(paths[1])
    with open(paths[3], "r+b") as damaged:
        damaged.truncate(100)
    again = build_sharded(client, folder / "base.npy", tmp_path, **build)
    assert again == paths
    after = fingerprints(paths)
    assert [after[i] == before[i] for i in range(SHARDS)] == [True, False, True, False]
    assert len(ShardedIndex(paths)) == ROWS


def test_mismatched_shards_give_a_clear_error(client, shards, tmp_path):
    other = quarvo.Index(8)
    other.add(clustered_rows(3, 50, dim=8))
    odd = str(tmp_path / "dim8.qvi")
    other.save(odd)
    for connect in (None, client):
        with pytest.raises(ValueError) as raised:
            ShardedIndex([shards[0], shards[1], odd, shards[2]], client=connect)
        message = str(raised.value)
        assert f"{odd!r} has dimension 8" in message
        assert f"{shards[0]!r} has dimension {DIM}" in message


def test_merge_keeps_each_id_once_at_its_nearest():
    nan = np.nan
    ids = np.array([[5, 7, MISSING_ID, 7, 9, 5]], dtype=np.uint64)
    distances = np.array([[0.5, 0.2, nan, 0.1, 0.2, 0.3]], dtype=np.float32)
    merged_ids, merged_distances = merge_nearest(ids, distances, 4)
    assert merged_ids.tolist() == [[7, 9, 5, MISSING_ID]]
    expected = np.array([[0.1, 0.2, 0.3, nan]], dtype=np.float32)
    np.testing.assert_array_equal(merged_distances, expected)

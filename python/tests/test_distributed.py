"""Sharded builds and searches on a LocalCluster of two worker processes."""

import json
import os
import stat
import subprocess
import zlib

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import quarvo  # noqa: E402
from conftest import clustered, local_cluster_client  # noqa: E402
from quarvo.distributed import (  # noqa: E402
    MISSING_ID,
    ManifestError,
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
    with local_cluster_client() as dask_client:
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


def test_one_query_vector_gives_one_row_and_no_queries_no_rows(client, shards, data):
    _, rows, _ = data
    for sharded in (ShardedIndex(shards), ShardedIndex(shards, client=client)):
        ids, distances = sharded.search(rows[2999], k=5)
        assert ids.shape == (5,) and distances.shape == (5,)
        assert ids[0] == 2999 and distances[0] == pytest.approx(0.0, abs=1e-5)
        assert len(sharded) == ROWS
        ids, distances = sharded.search(np.zeros((0, DIM), dtype=np.float32), k=5)
        assert ids.shape == (0, 5) and distances.shape == (0, 5)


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
    assert sorted(name for name in os.listdir(tmp_path / "out") if name.endswith(".qvi")) == [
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


# Partitioned (k-means) sets.


@pytest.fixture(scope="module")
def routed(client, data):
    """The rows in 4 k-means shards; blocks of 700 rows, so that spills are
    shared out over several blocks."""
    folder, _, _ = data
    out = folder / "routed"
    paths = build_sharded(
        client, folder / "base.npy", out, shards=SHARDS, m=32, threads_per_shard=1,
        partition="kmeans", block_rows=700,
    )  # fmt: skip
    return out, paths


def row_lists(out):
    return [np.load(out / f"shard-{i:05d}-of-{SHARDS:05d}.rows.npy") for i in range(SHARDS)]


def skewed_rows(seed, count, dim=DIM):
    """Two thirds of the rows around one centre, the rest spread over others."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(6, dim)).astype(np.float32)
    picks = np.where(rng.random(count) < 2 / 3, 0, rng.integers(1, 6, size=count))
    return (centres[picks] + 0.3 * rng.normal(size=(count, dim))).astype(np.float32)


def test_kmeans_shards_hold_every_row_once_within_capacity(client, tmp_path):
    # Without balancing, one shard would take two thirds of the rows.
    rows = skewed_rows(4, 2400)
    np.save(tmp_path / "skewed.npy", rows)
    out = tmp_path / "set"
    paths = build_sharded(
        client, tmp_path / "skewed.npy", out, shards=SHARDS, threads_per_shard=1,
        partition="kmeans", block_rows=500, metric="euclidean",
    )  # fmt: skip
    lists = row_lists(out)
    every = np.concatenate(lists)
    assert np.array_equal(np.sort(every), np.arange(len(rows)))
    assert max(len(listed) for listed in lists) <= 1.25 * len(rows) / SHARDS
    manifest = json.loads((out / "manifest.json").read_text())
    assert [entry["rows"] for entry in manifest["shards"]] == [len(x) for x in lists]
    for path, listed in zip(paths, lists):
        index = quarvo.Index.load(path)
        assert len(index) == len(listed)
        ids, distances = index.search(rows[listed], k=1, ef=64)
        assert np.mean(ids[:, 0] == listed) > 0.98
    # The balanced shards are still regions: most rows' nearest centroid is
    # their own shard's.
    centroids = np.load(out / "centroids.npy")
    nearest = np.argmin(((rows[:, None, :] - centroids[None]) ** 2).sum(-1), axis=1)
    owner = np.empty(len(rows), dtype=int)
    for shard, listed in enumerate(lists):
        owner[listed] = shard
    assert np.mean(nearest == owner) > 0.6


def test_manifest_describes_the_set(routed, data):
    out, paths = routed
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["format_version"] == 1 and manifest["complete"]
    assert (manifest["dimension"], manifest["metric"], manifest["precision"]) == (
        DIM, "cosine", "f32",
    )  # fmt: skip
    assert manifest["partition"] == "kmeans" and manifest["centroids"] == "centroids.npy"
    assert 1 <= manifest["default_probe"] <= SHARDS
    assert [entry["file"] for entry in manifest["shards"]] == [os.path.basename(p) for p in paths]
    assert sum(entry["rows"] for entry in manifest["shards"]) == ROWS
    for entry, path in zip(manifest["shards"], paths):
        assert entry["crc32"] == f"{zlib.crc32(open(path, 'rb').read()):08x}"
    assert np.load(out / "centroids.npy").shape == (SHARDS, DIM)
    assert not (out / ".partition").exists()


def test_routed_search_keeps_recall_and_matches_everywhere(client, routed, data):
    out, paths = routed
    folder, rows, _ = data
    # Held-out queries from the rows' own distribution (same centres), as the
    # default probe is chosen for.
    queries = clustered_rows(1, ROWS + 200)[ROWS:]
    np.save(folder / "routed-queries.npy", queries)
    truth = true_neighbours(rows, queries, 10)
    local = ShardedIndex.open(out)
    everything, _ = ShardedIndex(paths).search(queries, k=10, ef=40)
    all_probed, _ = local.search(queries, k=10, ef=40, probe=SHARDS)
    np.testing.assert_array_equal(all_probed, everything)
    default, _ = local.search(queries, k=10, ef=40)
    assert recall(default, truth) >= recall(everything, truth) - 0.03
    one, _ = local.search(queries, k=10, ef=40, probe=1)
    assert recall(one, truth) < recall(everything, truth)  # routing does narrow the search

    # The workers' actors and the command line route the same way.
    remote = ShardedIndex.open(out, client)
    for probe in (1, 2):
        ids, distances = local.search(queries, k=10, ef=40, probe=probe)
        remote_ids, remote_distances = remote.search(queries, k=10, ef=40, probe=probe)
        np.testing.assert_array_equal(remote_ids, ids)
        results = folder / f"bench-probe-{probe}.npy"
        subprocess.run(
            [os.environ["QUARVO_BULK"], "bench", "-i", str(out), "-q",
             str(folder / "routed-queries.npy"),
             "--ef", "40", "-k", "10", "--probe", str(probe), "-o", str(results)],
            check=True, capture_output=True,
        )  # fmt: skip
        np.testing.assert_array_equal(np.load(results)[0]["id"], ids)
    ids, distances = remote.search(rows[5], k=3, probe=1)
    assert ids.shape == (3,) and ids[0] == 5


def test_rerun_keeps_matching_shards_and_refuses_other_settings(client, data, tmp_path):
    folder, _, _ = data
    build = dict(shards=3, threads_per_shard=1, partition="kmeans", block_rows=1000)
    paths = build_sharded(client, folder / "base.npy", tmp_path, **build)
    before = fingerprints(paths)
    # Shard 1 replaced by another file that loads: it no longer matches the
    # manifest, so opening names it and a rerun rebuilds it alone.
    os.replace(paths[1], str(tmp_path / "kept-aside.qvi"))
    os.link(paths[2], paths[1])
    with pytest.raises(ManifestError, match=r"Shard 1 of 3: file .*shard-00001-of-00003\.qvi' "
                       r"does not match its checksum in manifest\.json"):
        ShardedIndex.open(tmp_path)
    os.remove(paths[1])
    with pytest.raises(ManifestError, match=r"Shard 1 of 3: file .* is missing"):
        ShardedIndex.open(tmp_path, client)
    os.link(paths[2], paths[1])
    again = build_sharded(client, folder / "base.npy", tmp_path, **build)
    assert again == paths
    after = fingerprints(paths)
    assert [after[i] == before[i] for i in range(3)] == [True, False, True]
    assert len(ShardedIndex.open(tmp_path)) == ROWS
    with pytest.raises(ManifestError, match="built with other settings"):
        build_sharded(client, folder / "base.npy", tmp_path, **dict(build, shards=4))

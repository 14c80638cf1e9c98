import gzip
import itertools
import os
import subprocess
import threading

import numpy as np
import pytest

import quarvo
from conftest import clustered

MISSING = np.iinfo(np.uint64).max


def brute_force(rows, queries, metric):
    """Distances of every query to every row, as the index defines them."""
    if metric == "euclidean":
        diff = queries[:, None, :].astype(np.float64) - rows[None, :, :]
        return np.sqrt((diff * diff).sum(axis=2))
    dots = queries.astype(np.float64) @ rows.T.astype(np.float64)
    if metric == "dot_product":
        return -dots
    norms = np.linalg.norm(queries, axis=1)[:, None] * np.linalg.norm(rows, axis=1)[None, :]
    return 1.0 - dots / norms


def unit_rows(rows):
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


@pytest.mark.parametrize(
    "metric,precision,shape,min_recall,distance_tolerance",
    [
        ("cosine", "f32", clustered, 0.98, 1e-4),
        ("euclidean", "f32", clustered, 0.98, 1e-3),
        ("dot_product", "f32", lambda *a: unit_rows(clustered(*a)), 0.98, 1e-3),
        ("dot_product", "f32", clustered, 0.95, 1e-3),
        ("cosine", "f16", clustered, 0.97, 5e-3),
        ("euclidean", "bf16", clustered, 0.95, 5e-2),
    ],
)
def test_search_agrees_with_brute_force(rng, metric, precision, shape, min_recall,
                                        distance_tolerance):
    # Held-out queries from the rows' own clusters, as a user's queries are.
    data = shape(rng, 3050, 24)
    rows, queries = data[:3000], data[3000:]
    k = 10
    index = quarvo.Index(24, metric=metric, precision=precision)
    index.add(rows)
    ids, distances = index.search(queries, k=k, ef=200)

    assert ids.shape == (50, k) and ids.dtype == np.uint64
    assert distances.shape == (50, k) and distances.dtype == np.float32
    exact = brute_force(rows, queries, metric)
    truth = np.argsort(exact, axis=1, kind="stable")[:, :k]
    recall = np.mean([len(set(ids[q]) & set(truth[q])) / k for q in range(len(queries))])
    assert recall >= min_recall, f"recall@{k} {recall:.3f}"
    # Every reported distance is the true distance of the reported row, closest first.
    reported_exact = np.take_along_axis(exact, ids.astype(np.int64), axis=1)
    scale = max(1.0, float(np.abs(exact).max()))
    np.testing.assert_allclose(distances, reported_exact, atol=distance_tolerance * scale)
    assert np.all(np.diff(distances, axis=1) >= -distance_tolerance * scale)


def test_ids_default_to_after_the_largest_so_far(rng):
    rows = clustered(rng, 300, 8)
    index = quarvo.Index(8, metric="euclidean")
    index.add(rows[:100], ids=np.arange(1000, 1100))
    index.add(rows[100:200])  # 1100 ... 1199
    index.add(rows[200:], ids=list(range(200, 300)))  # below the largest: kept as given
    assert len(index) == 300
    found, distances = index.search(rows[150], k=1)
    assert found.shape == (1,) and found[0] == 1150 and distances[0] == 0.0
    found, _ = index.search(rows[250], k=1)
    assert found[0] == 250
    index.add(rows[:1])  # after 1199, the largest so far
    found, _ = index.search(rows[0], k=2)
    assert set(found) == {1000, 1200}


def test_a_repeated_id_replaces_its_row(rng):
    rows = clustered(rng, 200, 8)
    index = quarvo.Index(8, metric="euclidean")
    index.add(rows)
    index.add(rows[7] + 100.0, ids=[3])
    assert len(index) == 200
    found, distances = index.search(rows[7] + 100.0, k=1)
    assert found[0] == 3 and distances[0] == 0.0


@pytest.mark.parametrize("metric,precision", [("dot_product", "f16"), ("euclidean", "bf16")])
def test_save_and_load_keep_everything(rng, tmp_path, metric, precision):
    rows = clustered(rng, 1000, 16)
    index = quarvo.Index(16, metric=metric, m=12, ef_construction=80, precision=precision)
    index.add(rows, ids=np.arange(1000, dtype=np.uint64) * 3)
    path = tmp_path / "vectors.qvi"
    index.save(path)
    loaded = quarvo.Index.load(str(path))

    assert (len(loaded), loaded.dim, loaded.metric, loaded.precision) == (1000, 16, metric, precision)
    stats = loaded.stats()
    assert stats["vectors"] == 1000 and stats["dimension"] == 16
    assert (stats["m"], stats["ef_construction"]) == (12, 80)
    assert stats["avg_connections"] > 0 and stats["max_layer"] >= 0
    before = index.search(rows[:20], k=5)
    after = loaded.search(rows[:20], k=5)
    np.testing.assert_array_equal(before[0], after[0])
    np.testing.assert_array_equal(before[1], after[1])
    loaded.add(rows[:1] * 2.0)  # id 2998: after 2997, the largest loaded id
    assert len(loaded) == 1001
    everything, _ = loaded.search(rows[0] * 2.0, k=1001, ef=1001)
    assert 2998 in everything


def test_the_command_line_and_python_share_the_index_file(rng, tmp_path):
    exe = os.environ.get("QUARVO_BULK")
    if not exe:
        pytest.skip("QUARVO_BULK names no quarvo-bulk executable")
    rows = clustered(rng, 500, 16)
    np.save(tmp_path / "rows.npy", rows)
    subprocess.run([exe, "build-index", "-i", str(tmp_path / "rows.npy"), "-o",
                    str(tmp_path / "cli.qvi"), "--quiet"], check=True, capture_output=True)
    from_cli = quarvo.Index.load(tmp_path / "cli.qvi")
    assert (len(from_cli), from_cli.dim, from_cli.metric) == (500, 16, "cosine")
    assert from_cli.search(rows[42], k=1)[0][0] == 42

    from_cli.save(tmp_path / "python.qvi")
    info = subprocess.run([exe, "info", "-i", str(tmp_path / "python.qvi")],
                          check=True, capture_output=True, text=True)
    assert "500" in info.stderr


def test_other_float_dtypes_and_layouts_are_converted(rng):
    rows = clustered(rng, 500, 12)
    index = quarvo.Index(12, metric="euclidean")
    index.add(np.asfortranarray(rows.astype(np.float64)))  # converted to C-order float32
    expected = index.search(rows[:60:2].copy(), k=3)
    for queries in (rows[:60:2], rows.astype(np.float64)[:60:2], rows[:60:2].tolist()):
        ids, distances = index.search(queries, k=3)
        np.testing.assert_array_equal(ids, expected[0])
        np.testing.assert_array_equal(distances, expected[1])
    assert expected[0][:, 0].tolist() == list(range(0, 60, 2))


def test_missing_neighbours_are_marked_and_k_is_capped_at_the_size(rng):
    index = quarvo.Index(4)
    ids, distances = index.search(np.ones((2, 4), dtype=np.float32), k=3)
    assert ids.shape == distances.shape == (2, 0)
    index.add(np.eye(4, dtype=np.float32)[:3])
    ids, distances = index.search(np.ones(4, dtype=np.float32), k=5)
    assert sorted(ids) == [0, 1, 2] and not np.isnan(distances).any()
    # Fewer rows admitted than k: the rest is marked.
    ids, distances = index.search(np.ones(4, dtype=np.float32), k=3, filter=[1])
    assert ids.tolist() == [1, MISSING, MISSING] and np.isnan(distances[1:]).all()


def test_threads_do_not_change_results(rng):
    rows = clustered(rng, 2000, 16)
    queries = clustered(rng, 200, 16)
    index = quarvo.Index(16)
    index.add(rows, threads=2)
    one = index.search(queries, k=10, threads=1)
    every = index.search(queries, k=10, threads=0)
    np.testing.assert_array_equal(one[0], every[0])
    np.testing.assert_array_equal(one[1], every[1])


def test_python_threads_search_while_another_adds(rng):
    rows = clustered(rng, 4000, 16)
    index = quarvo.Index(16, metric="euclidean")
    index.add(rows[:2000])
    failures = []

    def searcher():
        try:
            for _ in range(20):
                ids, _ = index.search(rows[:50], k=1)
                if not (ids[:, 0] == np.arange(50)).all():
                    failures.append(ids[:, 0])
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=searcher) for _ in range(3)]
    for thread in threads:
        thread.start()
    index.add(rows[2000:])
    for thread in threads:
        thread.join()
    assert not failures
    assert len(index) == 4000


def test_python_threads_search_while_another_removes(rng):
    # remove() and compact() let searches run meanwhile: none fails, and none
    # begun after a batch was removed returns one of its ids.
    count, batch = 3000, 100
    rows = clustered(rng, count, 16)
    index = quarvo.Index(16, metric="euclidean")
    index.add(rows)
    order = rng.permutation(count)
    rank = np.empty(count, dtype=np.int64)  # when each id is removed
    rank[order] = np.arange(count)
    removed = [0]  # ids removed so far, in `order`
    done = threading.Event()
    failures = []

    def searcher(every_other):
        try:
            for turn in itertools.count():
                if done.is_set():
                    break
                before = removed[0]
                admitted = range(0, count, 2) if (turn + every_other) % 2 else None
                ids, _ = index.search(rows[::60], k=10, filter=admitted)
                found = ids[ids != MISSING]
                if np.any(rank[found] < before):
                    failures.append(f"a removed id was returned: {found[rank[found] < before]}")
        except Exception as error:  # reported below
            failures.append(error)

    threads = [threading.Thread(target=searcher, args=(i,)) for i in range(3)]
    for thread in threads:
        thread.start()
    for first in range(0, count // 2, batch):
        assert index.remove(order[first : first + batch]) == batch
        removed[0] = first + batch
        if first == 7 * batch:
            index.compact()
    done.set()
    for thread in threads:
        thread.join()
    assert not failures
    assert len(index) == count - count // 2


def nan_rows():
    rows = np.ones((10, 4), dtype=np.float32)
    rows[3, 1] = np.nan
    rows[8, 0] = np.inf
    return rows


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda ix: ix.add(np.ones((3, 5), dtype=np.float32)), "expected 4, got 5"),
        (lambda ix: ix.add(np.ones((3, 4), dtype=np.int32)), "floats"),
        (lambda ix: ix.add(np.array([["a"] * 4])), "floats"),
        (lambda ix: ix.add(np.ones((2, 2, 4), dtype=np.float32)), "3-D"),
        (lambda ix: ix.add(np.ones((3, 4)), ids=[1, 2]), "2 IDs vs 3 vectors"),
        (lambda ix: ix.add(np.ones((3, 4)), ids=[1.0, 2.0, 3.0]), "integers"),
        (lambda ix: ix.add(np.ones((3, 4)), ids=[1, -2, 3]), "negative"),
        (lambda ix: ix.add(nan_rows()), "2 of 10 rows contain NaN or infinite values"),
        (lambda ix: ix.search(np.ones(3, dtype=np.float32)), "expected 4, got 3"),
        (lambda ix: ix.search(np.ones(4, dtype=np.float32), k=-1), "k must not be negative"),
        (lambda ix: ix.search(np.ones(4, dtype=np.float32), ef=0), "ef must be at least 1"),
        (lambda ix: quarvo.Index(4, metric="manhattan"), "Unknown metric 'manhattan'"),
        (lambda ix: quarvo.Index(4, precision="f8"), "Unknown precision 'f8'"),
        (lambda ix: quarvo.Index(0), "dim must be at least 1"),
    ],
)
def test_bad_arguments_raise_value_error(call, message):
    index = quarvo.Index(4)
    with pytest.raises(ValueError, match=message):
        call(index)
    assert len(index) == 0


def test_file_errors_raise_os_error_with_the_library_text(tmp_path):
    with pytest.raises(OSError, match="Failed to load index: .*No such file or directory"):
        quarvo.Index.load(tmp_path / "absent.qvi")
    (tmp_path / "junk.qvi").write_bytes(b"not an index")
    with pytest.raises((OSError, ValueError), match="Failed to load index"):
        quarvo.Index.load(tmp_path / "junk.qvi")
    with pytest.raises(OSError, match="Failed to save"):
        quarvo.Index(4).save(tmp_path / "no-such-dir" / "x.qvi")


def test_a_file_holding_ids_wider_than_64_bits_is_refused(tmp_path):
    """The index file's ids are 128-bit; the module's are uint64. A file
    whose id passes 2^64 - 1 (here one row's id rewritten in the file, where
    it is stored with the entry point's) is refused with that id."""
    narrow_id = 0x0102030405060708
    index = quarvo.Index(4, metric="euclidean")
    index.add(np.ones((1, 4), dtype=np.float32), ids=[narrow_id])
    index.save(tmp_path / "narrow.qvi")
    record = gzip.decompress((tmp_path / "narrow.qvi").read_bytes())
    stored = narrow_id.to_bytes(16, "little")
    assert record.count(stored) == 2
    wide_id = narrow_id + 2**64
    wide = record.replace(stored, wide_id.to_bytes(16, "little"))
    (tmp_path / "wide.qvi").write_bytes(gzip.compress(wide))

    with pytest.raises(quarvo.Error, match=f"holds ID {wide_id}, which does not fit in 64 bits"):
        quarvo.Index.load(tmp_path / "wide.qvi")
    (tmp_path / "narrow_again.qvi").write_bytes(gzip.compress(record))
    assert quarvo.Index.load(tmp_path / "narrow_again.qvi").search(np.ones(4), k=1)[0][0] == narrow_id


def test_codes_walk_ranks_on_rows_and_a_loaded_index_derives_its_codes(rng, tmp_path):
    rows = clustered(rng, 3000, 260)  # walk codes kept by default from 256 dimensions
    queries = clustered(rng, 50, 260)
    index = quarvo.Index(260, metric="euclidean")
    index.add(rows, threads=2)
    on_rows, _ = index.search(queries, k=10, ef=128)
    ids, distances = index.search(queries, k=10, ef=128, codes=True)
    exact = np.sqrt(((queries[:, None, :] - rows[ids.astype(np.int64)]) ** 2).sum(axis=2))
    np.testing.assert_allclose(distances, exact, rtol=1e-4, atol=1e-4)
    assert (np.diff(distances, axis=1) >= 0).all()
    squared = (queries**2).sum(1)[:, None] - 2 * queries @ rows.T + (rows**2).sum(1)[None, :]
    truth = np.argsort(squared, axis=1)[:, :10]
    recall = np.mean([len(set(a) & set(t)) / 10 for a, t in zip(ids, truth)])
    recall_rows = np.mean([len(set(a) & set(t)) / 10 for a, t in zip(on_rows, truth)])
    assert recall >= recall_rows - 0.03 and recall >= 0.8

    path = tmp_path / "coded.qvi"
    index.save(path)
    with pytest.raises(quarvo.Error):
        quarvo.Index.load(path).search(queries, k=10, codes=True)
    again, again_distances = quarvo.Index.load(path, codes=True).search(
        queries, k=10, ef=128, codes=True)
    np.testing.assert_array_equal(again, ids)
    np.testing.assert_array_equal(again_distances, distances)
    with pytest.raises(ValueError):
        index.search(queries, k=10, codes=True, exact=True)
    with pytest.raises(ValueError):
        index.search(queries, k=10, codes=True, filter=[1, 2, 3])

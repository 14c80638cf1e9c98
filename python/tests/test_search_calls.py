"""k = 0 and huge k, exact search against numpy, and the calls hnswlib and
FAISS users reach for: ids, membership, memory, aliases, save levels, single
ids and iterables."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quarvo
from conftest import clustered

MISSING = np.iinfo(np.uint64).max


def numpy_distances(stored, queries, metric):
    """Every query's distance to every stored row in float64, as the index defines them."""
    stored = stored.astype(np.float64)
    queries = queries.astype(np.float64)
    if metric in ("euclidean", "l2"):
        diff = queries[:, None, :] - stored[None, :, :]
        return np.sqrt((diff * diff).sum(axis=2))
    dots = queries @ stored.T
    if metric in ("dot_product", "ip"):
        return -dots
    norms = np.linalg.norm(queries, axis=1)[:, None] * np.linalg.norm(stored, axis=1)[None, :]
    return 1.0 - dots / norms


def numpy_top_k(ids, distances, k):
    """The k nearest ids per row of `distances`: by distance, equal ones smaller id first."""
    order = np.array([np.lexsort((ids, row))[:k] for row in distances])
    return ids[order], np.take_along_axis(distances, order, axis=1)


@pytest.fixture
def repeated_rows(rng):
    """1,200 rows under ids 1000 + 3i whose last 4 repeat row 7 (ties), and
    queries: row 7 itself and held-out rows."""
    rows = clustered(rng, 1200, 20)
    rows[-4:] = rows[7]
    ids = 1000 + 3 * np.arange(len(rows), dtype=np.uint64)
    queries = np.vstack([rows[7:8], clustered(rng, 40, 20)])
    return rows, ids, queries


@pytest.mark.parametrize(
    "metric,precision",
    [("cosine", "f32"), ("euclidean", "f32"), ("dot_product", "f32"), ("l2", "f32"),
     ("ip", "f32"), ("cosine", "f16"), ("euclidean", "bf16")],
)
def test_exact_search_is_numpys_top_k(repeated_rows, metric, precision):
    rows, ids, queries = repeated_rows
    index = quarvo.Index(20, metric=metric, precision=precision)
    index.add(rows, ids=ids)
    # The rows as the index stores them (unit length for cosine, rounded to
    # f16/bf16), and the queries as it compares them: encoded as rows are.
    stored_ids = index.ids()
    stored = index.get_items(stored_ids)
    encoder = quarvo.Index(20, metric=metric, precision=precision)
    encoder.add(queries)
    compared = encoder.get_items(np.arange(len(queries)))
    expected_ids, expected_distances = numpy_top_k(
        stored_ids, numpy_distances(stored, compared, metric), 15)

    found, distances = index.search(queries, k=15, exact=True)
    np.testing.assert_array_equal(found, expected_ids)
    np.testing.assert_allclose(distances, expected_distances, rtol=1e-5, atol=1e-5)
    if metric not in ("dot_product", "ip"):
        # Row 7 and its four repeats first, smallest id first.
        assert found[0, :5].tolist() == [ids[7], *ids[-4:]]
    # Filtered, one query, more than there are rows: the same rule.
    allowed = {int(ids[3]), int(ids[7]), int(ids[500]), int(ids[-1]), 5}
    one, _ = index.search(queries[1], k=4, exact=True, filter=allowed)
    kept = np.isin(stored_ids, list(allowed))
    wanted, _ = numpy_top_k(stored_ids[kept],
                            numpy_distances(stored[kept], compared[1:2], metric), 4)
    assert one.tolist() == wanted[0].tolist()
    everything, _ = index.search(queries[:2], k=5000, exact=True)
    assert everything.shape == (2, 1200)
    assert sorted(everything[1].tolist()) == stored_ids.tolist()


def test_exact_search_ignores_removed_rows_and_agrees_with_the_graph(rng):
    rows = clustered(rng, 3000, 16)
    index = quarvo.Index(16, metric="euclidean")
    index.add(rows)
    index.remove([0, 1, 2])
    exact, exact_distances = index.search(rows[:20], k=10, exact=True)
    assert not np.isin(exact, [0, 1, 2]).any()
    graph, graph_distances = index.search(rows[:20], k=10, ef=400)
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(exact, graph)])
    assert recall >= 0.98
    # Both rank by the same kernels: a row found by both has one distance.
    for q in range(20):
        common = set(exact[q]) & set(graph[q])
        by_exact = dict(zip(exact[q], exact_distances[q]))
        by_graph = dict(zip(graph[q], graph_distances[q]))
        for found in common:
            assert by_exact[found] == pytest.approx(by_graph[found], rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("exact", [False, True])
def test_k_zero_gives_no_columns_and_huge_k_at_most_the_size(rng, exact):
    rows = clustered(rng, 2000, 8)
    index = quarvo.Index(8)
    index.add(rows)
    ids, distances = index.search(rows[:3], k=0, exact=exact)
    assert ids.shape == distances.shape == (3, 0)
    assert index.search(rows[0], k=0, exact=exact)[0].shape == (0,)
    assert index.search(rows[:3], k=0, exact=exact, filter=[1, 2])[0].shape == (3, 0)
    # 10**9 columns would be 12 GB: k is taken as the index's size.
    ids, distances = index.search(rows[:4], k=10**9, exact=exact, ef=2000)
    assert ids.shape == distances.shape == (4, 2000)
    if exact:
        assert all(sorted(row) == list(range(2000)) for row in ids.tolist())
    ids, _ = index.search(rows[:4], k=10**9, exact=exact, filter=range(5))
    assert ids.shape == (4, 2000) and (ids[:, 5:] == MISSING).all()


def test_ids_and_membership(rng):
    index = quarvo.Index(4)
    assert index.ids().dtype == np.uint64 and len(index.ids()) == 0
    index.add(clustered(rng, 50, 4), ids=np.arange(100, 150) * 7)
    index.remove([700, 707])
    assert index.ids().tolist() == [7 * i for i in range(102, 150)]
    assert 714 in index and np.uint64(714) in index and np.int32(714) in index
    for absent in (700, 715, 0, -714, 2**64 + 714, 714.0, "714", None):
        assert absent not in index


def test_memory_usage_counts_what_the_index_holds(rng):
    empty = quarvo.Index(64).memory_usage
    index = quarvo.Index(64)
    rows = clustered(rng, 8000, 64)
    index.add(rows[:4000])
    half = index.memory_usage - empty
    index.add(rows[4000:])
    full = index.memory_usage - empty
    assert full >= rows.nbytes
    assert 1.6 * half < full < 2.4 * half
    # Against what the process itself gains (after a first build has started
    # the worker pool): the same figure within generous bounds.
    script = (
        "import numpy as np, quarvo\n"
        "def rss(): return int(open('/proc/self/statm').read().split()[1]) * 4096\n"
        "rng = np.random.default_rng(3)\n"
        "quarvo.Index(16).add(rng.normal(size=(2000, 16)).astype(np.float32))\n"
        "rows = rng.normal(size=(30000, 64)).astype(np.float32)\n"
        "before = rss()\n"
        "index = quarvo.Index(64)\n"
        "index.add(rows)\n"
        "print(index.memory_usage, rss() - before)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True, env=env).stdout
    reported, grown = map(int, out.split())
    assert 0.5 * grown < reported < 1.3 * grown + 4 * 2**20, (reported, grown)


def test_metric_aliases_are_the_metrics(rng):
    rows = clustered(rng, 300, 8)
    for alias, name in (("l2", "euclidean"), ("ip", "dot_product")):
        aliased, named = quarvo.Index(8, metric=alias), quarvo.Index(8, metric=name)
        assert aliased.metric == name
        aliased.add(rows)
        named.add(rows)
        for left, right in zip(aliased.search(rows[:5], k=5, exact=True),
                               named.search(rows[:5], k=5, exact=True)):
            np.testing.assert_array_equal(left, right)
    with pytest.raises(ValueError, match=r"euclidean \(or l2\) or dot_product \(or ip\)"):
        quarvo.Index(8, metric="L2")


def test_save_takes_a_compression_level(rng, tmp_path):
    rows = clustered(rng, 2000, 16)
    index = quarvo.Index(16)
    index.add(rows)
    index.save(tmp_path / "stored.qvi", compression_level=0)
    index.save(tmp_path / "small.qvi", compression_level=9)
    index.save(tmp_path / "default.qvi")
    sizes = {name: (tmp_path / name).stat().st_size for name in ("stored.qvi", "small.qvi",
                                                                   "default.qvi")}
    assert sizes["stored.qvi"] > sizes["default.qvi"] >= sizes["small.qvi"]
    expected = index.search(rows[:10], k=5)
    for name in sizes:
        found = quarvo.Index.load(tmp_path / name).search(rows[:10], k=5)
        np.testing.assert_array_equal(found[0], expected[0])
    for level in (-1, 10):
        with pytest.raises(ValueError, match=f"Invalid compression level: {level}"):
            index.save(tmp_path / "bad.qvi", compression_level=level)
    assert not (tmp_path / "bad.qvi").exists()


def test_remove_and_filter_take_single_ids_and_any_iterable(rng):
    rows = clustered(rng, 500, 8)
    index = quarvo.Index(8)
    index.add(rows)
    assert index.remove(5) == 1 and 5 not in index
    assert index.remove(np.uint64(6)) == 1
    assert index.remove(5) == 0
    assert index.remove({7, 8, 9000}) == 2
    assert index.remove(range(10, 13)) == 3
    assert index.remove(i for i in (13, 14)) == 2
    assert len(index) == 491
    with pytest.raises(ValueError, match="negative"):
        index.remove({-1})

    allowed = [20, 40, 60, 80, 100, 120]
    expected = index.search(rows[:4], k=4, filter=np.array(allowed))
    for given in (set(allowed), frozenset(allowed), tuple(allowed), allowed,
                  range(20, 121, 20), (i for i in allowed), dict.fromkeys(allowed).keys()):
        found = index.search(rows[:4], k=4, filter=given)
        np.testing.assert_array_equal(found[0], expected[0])
    empty, _ = index.search(rows[:2], k=3, filter=set())
    assert (empty == MISSING).all()
    for bad, message in (({1.5}, "integers"), ("abc", "integers, not a string"), ({-3}, "negative")):
        with pytest.raises(ValueError, match=message):
            index.search(rows[0], k=3, filter=bad)

import numpy as np
import pytest

import quarvo
from conftest import clustered

MISSING = np.iinfo(np.uint64).max


def exact_ids(rows, queries, allowed, k):
    """The k allowed rows nearest each query (euclidean), nearest first."""
    subset = rows[allowed].astype(np.float64)
    diff = queries[:, None, :].astype(np.float64) - subset[None, :, :]
    order = np.argsort((diff * diff).sum(axis=2), axis=1, kind="stable")[:, :k]
    return allowed[order]


@pytest.fixture
def built(rng):
    rows = clustered(rng, 5000, 16)
    queries = clustered(rng, 50, 16)
    index = quarvo.Index(16, metric="euclidean")
    index.add(rows, threads=1)
    return index, rows, queries


@pytest.mark.parametrize("share", [0.5, 0.1, 0.01, 0.001])
def test_filtered_search_returns_allowed_rows_only(built, rng, share):
    index, rows, queries = built
    allowed = np.flatnonzero(rng.random(len(rows)) < share).astype(np.uint64)
    ids, distances = index.search(queries, k=10, filter=allowed)
    found = ids[ids != MISSING]
    assert np.isin(found, allowed).all()
    truth = exact_ids(rows, queries, allowed.astype(np.int64), 10)
    hits = sum(len(np.intersect1d(ids[q], truth[q])) for q in range(len(queries)))
    assert hits / truth.size >= 0.9
    # One query given as one row, and a filter of signed integers, agree.
    one, _ = index.search(queries[0], k=10, filter=allowed.astype(np.int64))
    assert (one == ids[0]).all()


def test_filter_admitting_fewer_rows_than_k_pads_the_answer(built):
    index, rows, queries = built
    ids, distances = index.search(queries[:2], k=5, filter=np.array([7, 8, 10**9], np.uint64))
    assert sorted(ids[0][:2]) == [7, 8]
    assert (ids[:, 2:] == MISSING).all() and np.isnan(distances[:, 2:]).all()


@pytest.mark.parametrize(
    "bad,message",
    [
        (np.array([1.0, 2.0]), "filter must hold integers"),
        (np.array([[1, 2]], np.uint64), "filter must be 1-D"),
        (np.array([3, -1]), "filter must not be negative"),
        ("ids", "filter must hold integers"),
    ],
)
def test_bad_filters_are_refused(built, bad, message):
    index, rows, queries = built
    with pytest.raises(ValueError, match=message):
        index.search(queries, k=3, filter=bad)


def test_removed_rows_are_never_returned_even_after_save_and_load(built, tmp_path):
    index, rows, queries = built
    removed = np.arange(0, len(rows), 3, dtype=np.uint64)
    assert index.remove(np.append(removed, np.array([10**9, 0], np.uint64))) == len(removed)
    assert len(index) == len(rows) - len(removed)
    ids, _ = index.search(queries, k=20)
    assert not np.isin(ids, removed).any()
    index.save(tmp_path / "removed.qvi")
    loaded = quarvo.Index.load(tmp_path / "removed.qvi")
    assert len(loaded) == len(index)
    ids, _ = loaded.search(queries, k=20)
    assert not np.isin(ids, removed).any()
    index.compact()
    assert index.remove(removed) == 0
    with pytest.raises(ValueError, match="ids must hold integers"):
        index.remove(np.array([1.5]))

"""An index as Python code handles it: copies (pickle, copy), stored rows,
the default ef, the error kinds of loading, version and stubs."""
import ast
import concurrent.futures
import copy
import multiprocessing
import pickle
import re
from pathlib import Path

import numpy as np
import pytest

import quarvo
from conftest import clustered

REPO = Path(__file__).resolve().parents[2]


def built(rng, metric="euclidean", precision="f32", count=800, dim=12, **options):
    rows = clustered(rng, count, dim)
    index = quarvo.Index(dim, metric=metric, precision=precision, **options)
    index.add(rows, ids=np.arange(count, dtype=np.uint64) * 2)
    return index, rows


def assert_same_index(original, other, queries):
    assert (len(other), other.dim, other.metric, other.precision, other.ef_search) == (
        len(original), original.dim, original.metric, original.precision, original.ef_search)
    assert other.stats() == original.stats()
    for left, right in zip(original.search(queries, k=10), other.search(queries, k=10)):
        np.testing.assert_array_equal(left, right)


@pytest.mark.parametrize("how", [
    pytest.param(lambda ix: pickle.loads(pickle.dumps(ix)), id="pickle"),
    pytest.param(lambda ix: pickle.loads(pickle.dumps(ix, protocol=2)), id="pickle-protocol-2"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(copy.copy, id="copy"),
])
def test_copies_answer_as_the_original_and_stand_alone(rng, how):
    index, rows = built(rng, metric="cosine", precision="f16", m=10, ef_construction=60,
                        ef_search=37)
    duplicate = how(index)
    assert duplicate is not index
    assert_same_index(index, duplicate, rows[::40])
    duplicate.add(rows[:1])  # id 1599: after 1598, the largest so far
    assert (len(duplicate), len(index)) == (801, 800)
    assert 1599 in duplicate.search(rows[0], k=2)[0]
    assert 1599 not in index.search(rows[0], k=2)[0]


def test_an_empty_index_pickles():
    empty = pickle.loads(pickle.dumps(quarvo.Index(5, metric="dot_product")))
    assert (len(empty), empty.dim, empty.metric) == (0, 5, "dot_product")


def _search_elsewhere(index, queries):
    return index.search(queries, k=5)


def test_an_index_travels_to_another_process(rng):
    # What multiprocessing and Dask do: pickle the index into a fresh interpreter.
    index, rows = built(rng)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        there = pool.submit(_search_elsewhere, index, rows[:30]).result(timeout=120)
    for left, right in zip(index.search(rows[:30], k=5), there):
        np.testing.assert_array_equal(left, right)


def test_a_damaged_pickle_is_a_quarvo_error(rng):
    index, _ = built(rng)
    state = index.__getstate__()
    for damaged in (state[: len(state) // 2], b"", b"\x1f\x8b not really gzip"):
        with pytest.raises(quarvo.Error, match="Not an index, or a damaged one: Failed to load"):
            quarvo.Index.__new__(quarvo.Index).__setstate__(damaged)


def test_ef_search_is_an_option_a_property_and_is_kept(rng, tmp_path):
    index, rows = built(rng, count=2000, ef_search=1)
    assert index.ef_search == 1 and index.stats()["ef_search"] == 1
    queries = clustered(rng, 100, 12)
    narrow = index.search(queries, k=10)
    for left, right in zip(narrow, index.search(queries, k=10, ef=1)):
        np.testing.assert_array_equal(left, right)
    index.ef_search = 300
    wide = index.search(queries, k=10)
    for left, right in zip(wide, index.search(queries, k=10, ef=300)):
        np.testing.assert_array_equal(left, right)
    assert not np.array_equal(narrow[0], wide[0]), "ef 1 and 300 agree: the test shows nothing"

    index.save(tmp_path / "index.qvi")
    assert quarvo.Index.load(tmp_path / "index.qvi").ef_search == 300
    assert pickle.loads(pickle.dumps(index)).ef_search == 300
    for bad in (0, -3):
        with pytest.raises(ValueError, match="ef_search must be at least 1"):
            index.ef_search = bad
        with pytest.raises(ValueError, match="ef_search must be at least 1"):
            quarvo.Index(4, ef_search=bad)
    assert index.ef_search == 300


@pytest.mark.parametrize("metric,precision,tolerance", [
    ("euclidean", "f32", 0.0),
    ("cosine", "f32", 1e-6),  # stored at unit length
    ("dot_product", "bf16", 8e-3),  # bfloat16 keeps 8 bits of mantissa
])
def test_get_items_returns_the_stored_rows(rng, metric, precision, tolerance):
    index, rows = built(rng, metric=metric, precision=precision)
    ids = np.array([1598, 0, 34, 34], dtype=np.uint64)
    items = index.get_items(ids)
    assert items.shape == (4, 12) and items.dtype == np.float32
    expected = rows[(ids // 2).astype(np.int64)]
    if metric == "cosine":
        expected = expected / np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(items, expected, rtol=tolerance, atol=tolerance)
    one = index.get_items(34)
    assert one.shape == (12,)
    np.testing.assert_array_equal(one, items[2])
    assert index.get_items([]).shape == (0, 12)


@pytest.mark.parametrize("ids,error,message", [
    ([0, 3], quarvo.Error, "Unknown ID 3: not in the index"),
    ([-2], ValueError, "ids must not be negative"),
    ([[0, 2]], ValueError, "ids must be 1-D, not 2-D"),
    ([0.0], ValueError, "ids must hold integers"),
])
def test_get_items_refuses_ids_it_cannot_answer(rng, ids, error, message):
    index, _ = built(rng, count=50)
    with pytest.raises(error, match=message):
        index.get_items(ids)


def test_loading_tells_the_systems_failures_from_files_that_are_no_index(rng, tmp_path):
    assert issubclass(quarvo.Error, ValueError) and not issubclass(quarvo.Error, OSError)
    index, _ = built(rng, count=50)
    index.save(tmp_path / "good.qvi")
    good = (tmp_path / "good.qvi").read_bytes()
    (tmp_path / "cut.qvi").write_bytes(good[: len(good) // 2])
    (tmp_path / "flipped.qvi").write_bytes(good[:20] + bytes(b ^ 0xFF for b in good[20:40])
                                           + good[40:])
    np.save(tmp_path / "rows.npy", np.ones((3, 4), dtype=np.float32))
    (tmp_path / "a-directory").mkdir()

    for name in ("cut.qvi", "flipped.qvi", "rows.npy"):
        with pytest.raises(quarvo.Error) as caught:
            quarvo.Index.load(tmp_path / name)
        assert re.match(re.escape(str(tmp_path / name)) + " is not an index file, or a damaged "
                        "one: Failed to load index: ", str(caught.value)), str(caught.value)
    for name, message in (("absent.qvi", "No such file or directory"),
                          ("a-directory", "Is a directory")):
        with pytest.raises(OSError, match=f"Failed to load index: .*{message}"):
            quarvo.Index.load(tmp_path / name)
    with pytest.raises(OSError, match="Failed to save: Failed to create file"):
        index.save(tmp_path / "no-such-dir" / "x.qvi")


def test_version_is_the_projects():
    project = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)",
                        (REPO / "CMakeLists.txt").read_text()).group(1)
    assert quarvo.__version__ == project


def _stub_members(stub, class_name):
    tree = ast.parse(stub.read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name)
    return {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}


def test_the_stubs_ship_with_the_package_and_name_every_method():
    package = Path(quarvo.__file__).parent
    assert (package / "py.typed").exists()
    stub = package / "_quarvo.pyi"
    public = {name for name in dir(quarvo.Index) if not name.startswith("_")}
    public |= {"__init__", "__len__", "__contains__", "__getstate__", "__setstate__"}
    assert _stub_members(stub, "Index") == public

"""Arguments the index cannot hold are refused with quarvo.Error (a
ValueError), never a crash."""
import numpy as np
import pytest

import quarvo

MISSING = np.iinfo(np.uint64).max


@pytest.mark.parametrize("m", [4097, 2**32, 2**62])
def test_an_m_beyond_the_lists_room_is_refused(m):
    # 2^32 once crashed the first add.
    with pytest.raises(ValueError, match="Invalid M: must be at most 4096"):
        quarvo.Index(16, m=m)


def test_the_missing_neighbour_marker_is_not_an_id(rng):
    index = quarvo.Index(4, metric="euclidean")
    rows = rng.normal(size=(3, 4)).astype(np.float32)
    ids = np.array([1, MISSING, 2], dtype=np.uint64)
    with pytest.raises(quarvo.Error, match="2\\^64 - 1 marks a missing neighbour"):
        index.add(rows, ids=ids)
    assert len(index) == 0
    index.add(rows, ids=np.array([1, MISSING - 1, 2], dtype=np.uint64))
    found, _ = index.search(rows[1], k=1)
    assert found.ravel()[0] == MISSING - 1

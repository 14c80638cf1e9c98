# Type stubs of the compiled module quarvo._quarvo.
import os
from typing import Any, Iterable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

class Error(ValueError):
    """The library refused its input: a file or pickle that is not an index or
    is damaged, an unknown id, rows with NaN or infinity."""

_Path = Union[str, os.PathLike[str]]
_Ids = npt.ArrayLike
_IdsOrIterable = Union[npt.ArrayLike, Iterable[int]]

# The library's defaults (quarvo::IndexOptions), which Index and
# quarvo.distributed.build_sharded take.
DEFAULT_M: int
DEFAULT_EF_CONSTRUCTION: int
DEFAULT_EF_SEARCH: int

def nearest_shards(
    queries: npt.ArrayLike, centroids: npt.ArrayLike, metric: str, probe: int
) -> npt.NDArray[np.int64]:
    """(queries, min(probe, shards)): the shards whose centroids are nearest
    each query, nearest first, ties to the lower shard; by cosine for
    "cosine", by L2 distance otherwise (the command line's routing)."""

def merge_nearest(
    ids: npt.ArrayLike, distances: npt.ArrayLike, k: int
) -> Tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]: ...

class Index:
    def __init__(
        self,
        dim: int,
        metric: str = "cosine",
        m: int = ...,
        ef_construction: int = ...,
        precision: str = "f32",
        ef_search: int = ...,
    ) -> None:
        """An empty index of rows of `dim` floats. metric: "cosine" (distance
        1 - cosine similarity), "euclidean" or "l2" (the L2 distance, not
        squared), "dot_product" or "ip" (minus the inner product); precision:
        "f32", "f16" or "bf16"."""
    @staticmethod
    def load(path: _Path, codes: bool = False) -> Index:
        """codes=True also derives walk codes from the rows (files hold none),
        for search(..., codes=True)."""
    def add(self, vectors: npt.ArrayLike, ids: Optional[_Ids] = None, threads: int = 0) -> None: ...
    def search(
        self,
        queries: npt.ArrayLike,
        k: int = 10,
        ef: Optional[int] = None,
        threads: int = 0,
        filter: Optional[_IdsOrIterable] = None,
        exact: bool = False,
        codes: bool = False,
    ) -> Tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
        """(ids, distances) of the k nearest rows of every query, nearest
        first: (n, k) for queries (n, dim), (k,) for one query (dim,).

        k above len(index) is taken as len(index), as the command line's
        `query -k` is, so the arrays have min(k, len(index)) columns; k = 0
        gives (n, 0). A neighbour not found (the filter admits fewer rows
        than k) is id 2**64 - 1 with distance NaN.

        filter: the ids that may be returned, as an array or any iterable of
        ints (list, set, range, generator).
        exact: compare every query with every row (brute force with the
        search's kernels, no graph; `ef` is not used): numpy's exact top-k on
        the same metric, equal distances smaller id first. For an f16 or bf16
        index the query is rounded to that precision first, as the rows are.
        codes: walk the graph on one-byte codes of the rows, then rank the ef
        final candidates on the rows (exact distances; the results may differ
        from the default walk on rows). For an index built in this process
        with walk codes (256 dimensions or more by default) or loaded with
        codes=True, else quarvo.Error; not with exact or filter (ValueError).
        """
    def remove(self, ids: _IdsOrIterable) -> int:
        """Removes the rows of these ids (one int, an array or any iterable of
        ints); returns how many there were."""
    def compact(self) -> None: ...
    def save(self, path: _Path, compression_level: int = 6) -> None:
        """Writes the index file; compression_level: deflate level 0 (stored,
        fastest, largest) to 9 (smallest)."""
    def get_items(self, ids: _Ids) -> npt.NDArray[np.float32]: ...
    def ids(self) -> npt.NDArray[np.uint64]:
        """The ids of the stored rows, ascending."""
    def __contains__(self, id: object) -> bool:
        """Whether a row of this id is stored (False for anything not an int id)."""
    @property
    def memory_usage(self) -> int:
        """Bytes of memory the index holds: rows, graph lists, node records, id table."""
    def stats(self) -> dict[str, Any]: ...
    def __len__(self) -> int: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes) -> None: ...
    @property
    def dim(self) -> int: ...
    @property
    def metric(self) -> str:
        """The metric's name: "cosine", "euclidean" or "dot_product" (also for
        an index made with "l2" or "ip")."""
    @property
    def precision(self) -> str: ...
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, ef: int) -> None: ...

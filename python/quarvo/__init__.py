"""Approximate nearest-neighbour search: build, query, save and load HNSW indexes.

    idx = quarvo.Index(dim, metric="cosine")  # also m, ef_construction, precision, ef_search
    idx.add(vectors)                      # float (n, dim); ids default to 0, 1, 2, ...
    ids, distances = idx.search(queries, k=10)
    idx.save("vectors.qvi"); idx = quarvo.Index.load("vectors.qvi")
    rows = idx.get_items([3, 5])          # the stored rows, float32 (2, dim)
    ids, distances = idx.search(queries, k=10, exact=True)   # brute force: exact top-k
    idx.search(queries, k=10, filter={3, 5, 8})   # filter: any iterable of ids
    idx.ids(); 3 in idx; idx.memory_usage; idx.remove(3)
    idx.save("vectors.qvi", compression_level=9)

metric: "cosine", "euclidean" (or "l2"; not squared) or "dot_product" (or
"ip"; minus the inner product). search returns min(k, len(idx)) columns;
a neighbour not found is id 2**64 - 1 with distance NaN.
    copy = pickle.loads(pickle.dumps(idx))  # through the index file's bytes

Index files are the ones the quarvo-bulk command line writes and reads.

Errors: `quarvo.Error` (a ValueError) when the library refuses its input: a
file or pickle that is not an index or is damaged, an unknown id, rows with NaN,
an index file holding an id above 2^64 - 1 (the file's ids are 128-bit; ids
here are uint64).
Other bad arguments raise ValueError; OSError is for the system's failures to
open, read or write a file.
"""

from ._quarvo import Error, Index, __version__

__all__ = ["Error", "Index", "__version__"]

"""Approximate nearest-neighbour search: build, query, save and load HNSW indexes.

    idx = quarvo.Index(dim, metric="cosine", m=16, ef_construction=100, precision="f32")
    idx.add(vectors)                      # float (n, dim); ids default to 0, 1, 2, ...
    ids, distances = idx.search(queries, k=10)
    idx.save("vectors.qvi"); idx = quarvo.Index.load("vectors.qvi")

Index files are the ones the quarvo-bulk command line writes and reads.
"""

from ._quarvo import Error, Index

__all__ = ["Error", "Index"]

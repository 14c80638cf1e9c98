"""Partitioning the rows of a vector file into shards by k-means, as Dask
tasks on the workers.

1. `train_centroids` (one task): seeded k-means++ and Lloyd iterations on a
   sample of the rows give one centroid per shard.
2. `rank_block` (one task per block of rows): every row's nearest centroids,
   nearest first, kept in a state file of the block; each row starts in its
   nearest centroid's shard.
3. Balancing rounds: a shard holding more than its capacity gives up exactly
   the surplus, taken in every block in proportion to the block's share of
   the shard (`spill_quotas`, on the client, from counts only), and
   `spill_block` moves the rows that lose least (nearest to their next open
   centroid compared with their current one) to their nearest shard still
   below capacity. A shard at capacity is closed for good, so every round
   closes at least one more shard and the rounds end.
4. `write_row_lists` (one task): the row numbers of each shard as an NPY file,
   which `quarvo-bulk build-index --rows` builds from.

The cosine metric partitions the unit rows on the unit sphere (cosine
distance to unit centroids); euclidean and dot_product partition by L2
distance. Only counts and centroids come back to the client. Queries are
routed to the shards by the library (quarvo._quarvo.nearest_shards), as the
command line routes them.
"""

import os

import numpy as np

__all__ = [
    "capacity",
    "open_rows",
    "rank_block",
    "read_rows",
    "spill_block",
    "spill_quotas",
    "train_centroids",
    "write_row_lists",
]

# Preferences kept per row: its nearest centroids, nearest first.
_PREFERENCES = 8
# Rows compared with the centroids at a time.
_CHUNK_ROWS = 1 << 15
_KMEANS_ITERATIONS = 25


def open_rows(input_path, dimension=None):
    """The rows of an NPY or raw float32 file, mapped read-only."""
    if input_path.endswith(".npy"):
        return np.load(input_path, mmap_mode="r")
    if dimension is None:
        raise ValueError(f"{input_path!r} is raw float32: its dimension must be given")
    return np.memmap(input_path, dtype=np.float32, mode="r").reshape(-1, dimension)


def read_rows(input_path, dimension, rows):
    """The listed rows of the input, as a float32 array."""
    return np.ascontiguousarray(open_rows(input_path, dimension)[np.sort(rows)], dtype=np.float32)


def _unit(rows):
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return rows / np.where(norms == 0, 1, norms)


def _costs(rows, centroids, cosine):
    """(rows, centroids) costs, smaller nearer; non-finite rows cost infinity."""
    rows = np.asarray(rows, dtype=np.float32)
    if cosine:
        costs = 1.0 - _unit(rows) @ centroids.T
    else:
        costs = (
            np.einsum("ij,ij->i", rows, rows)[:, None]
            - 2.0 * (rows @ centroids.T)
            + np.einsum("ij,ij->i", centroids, centroids)[None, :]
        )
    return np.where(np.isfinite(costs), costs, np.inf).astype(np.float32)


def capacity(rows, shards, slack=1.25):
    """The most rows a shard may hold: `slack` times the mean, and never less
    than the rows need."""
    return max(int(slack * rows / shards), -(-rows // shards))


def train_centroids(input_path, dimension, shards, metric, seed, sample_rows, out_path):
    """Runs on a worker: k-means on a seeded sample of the rows; writes the
    centroids to `out_path` and returns them."""
    source = open_rows(input_path, dimension)
    rng = np.random.default_rng(seed)
    picked = np.sort(rng.choice(len(source), size=min(sample_rows, len(source)), replace=False))
    sample = np.asarray(source[picked], dtype=np.float32)
    sample = sample[np.all(np.isfinite(sample), axis=1)]
    cosine = metric == "cosine"
    if cosine:
        sample = _unit(sample)
    centroids = _kmeans(sample, shards, rng, cosine)
    temporary = f"{out_path}.{os.getpid()}.tmp.npy"
    np.save(temporary, centroids)
    os.replace(temporary, out_path)
    return centroids


def _kmeans(sample, count, rng, cosine):
    """k-means++ seeding, then Lloyd iterations; an emptied cluster is
    reseeded at the sample row farthest from its centroid."""
    if len(sample) < count:
        raise ValueError(f"{count} shards need at least {count} finite rows to partition")
    centroids = np.empty((count, sample.shape[1]), dtype=np.float32)
    centroids[0] = sample[rng.integers(len(sample))]
    nearest = _costs(sample, centroids[:1], cosine)[:, 0]
    for c in range(1, count):
        weights = np.maximum(nearest, 0).astype(np.float64)
        total = weights.sum()
        pick = rng.choice(len(sample), p=weights / total) if total > 0 else rng.integers(len(sample))
        centroids[c] = sample[pick]
        nearest = np.minimum(nearest, _costs(sample, centroids[c : c + 1], cosine)[:, 0])
    for _ in range(_KMEANS_ITERATIONS):
        costs = _costs(sample, centroids, cosine)
        labels = np.argmin(costs, axis=1)
        sums = np.zeros_like(centroids, dtype=np.float64)
        np.add.at(sums, labels, sample)
        sizes = np.bincount(labels, minlength=count)
        for c in np.flatnonzero(sizes == 0):
            farthest = np.argmax(costs[np.arange(len(sample)), labels])
            sums[c], sizes[c] = sample[farthest], 1
            labels[farthest] = c
        centroids = (sums / sizes[:, None]).astype(np.float32)
        if cosine:
            centroids = _unit(centroids).astype(np.float32)
    return centroids


def _state_path(state_dir, block):
    return os.path.join(state_dir, f"block-{block:06d}.npz")


def _save_state(path, **arrays):
    temporary = f"{path}.{os.getpid()}.tmp.npz"
    np.savez(temporary, **arrays)
    os.replace(temporary, path)


def rank_block(input_path, dimension, begin, end, centroids, metric, state_dir, block):
    """Runs on a worker: ranks the centroids for rows [begin, end); saves the
    block's state and returns its shard sizes (every row in its nearest shard)."""
    source = open_rows(input_path, dimension)
    count = len(centroids)
    keep = min(_PREFERENCES, count)
    preferences = np.empty((end - begin, keep), dtype=np.int32)
    costs = np.empty((end - begin, keep), dtype=np.float32)
    cosine = metric == "cosine"
    for start in range(begin, end, _CHUNK_ROWS):
        stop = min(end, start + _CHUNK_ROWS)
        chunk = _costs(source[start:stop], centroids, cosine)
        order = np.argsort(chunk, axis=1, kind="stable")[:, :keep]
        preferences[start - begin : stop - begin] = order
        costs[start - begin : stop - begin] = np.take_along_axis(chunk, order, axis=1)
    shard = preferences[:, 0].copy()
    _save_state(
        _state_path(state_dir, block),
        begin=np.int64(begin),
        preferences=preferences,
        costs=costs,
        shard=shard,
        cost=costs[:, 0].copy(),
    )
    return np.bincount(shard, minlength=count)


def spill_quotas(block_sizes, capacity_rows):
    """(blocks, shards) rows each block gives up: every shard above capacity
    gives up its surplus, split over the blocks in proportion to their rows of
    it (largest remainders, ties to the lower block)."""
    block_sizes = np.asarray(block_sizes, dtype=np.int64)
    totals = block_sizes.sum(axis=0)
    quotas = np.zeros_like(block_sizes)
    for shard in np.flatnonzero(totals > capacity_rows):
        surplus = totals[shard] - capacity_rows
        exact = block_sizes[:, shard] * surplus / totals[shard]
        share = np.floor(exact).astype(np.int64)
        left = int(surplus - share.sum())
        order = np.lexsort((np.arange(len(exact)), -(exact - share)))
        share[order[:left]] += 1
        quotas[:, shard] = share
    return quotas


def spill_block(input_path, dimension, centroids, metric, state_dir, block, quotas, closed):
    """Runs on a worker: moves `quotas[s]` rows out of every shard s of this
    block to their nearest shard not `closed`; returns the block's new sizes."""
    path = _state_path(state_dir, block)
    with np.load(path) as saved:
        state = {name: saved[name] for name in saved.files}
    preferences, costs = state["preferences"], state["costs"]
    shard, cost = state["shard"], state["cost"]
    closed = np.asarray(closed, dtype=bool)
    for leaving in np.flatnonzero(quotas):
        members = np.flatnonzero(shard == leaving)
        target, target_cost = _nearest_open(
            input_path, dimension, centroids, metric, state, members, closed
        )
        loss = target_cost - cost[members]
        moved = np.lexsort((members, loss))[: quotas[leaving]]
        shard[members[moved]] = target[moved]
        cost[members[moved]] = target_cost[moved]
    _save_state(path, **state)
    return np.bincount(shard, minlength=len(centroids))


def _nearest_open(input_path, dimension, centroids, metric, state, members, closed):
    """The nearest open shard of each member row and its cost: from the kept
    preferences, or by comparing the row with every open centroid when all its
    preferences are closed."""
    preferences = state["preferences"][members]
    costs = np.where(closed[preferences], np.inf, state["costs"][members])
    best = np.argmin(costs, axis=1)
    target = preferences[np.arange(len(members)), best]
    target_cost = costs[np.arange(len(members)), best]
    unplaced = np.flatnonzero(~np.isfinite(target_cost))
    if len(unplaced):
        rows = open_rows(input_path, dimension)[int(state["begin"]) + members[unplaced]]
        # A row with NaN or infinities costs the same everywhere (the build
        # leaves it out): it goes to the first open shard.
        full = _costs(rows, centroids, metric == "cosine")
        full = np.where(np.isfinite(full), full, np.finfo(np.float32).max)
        full[:, closed] = np.inf
        target[unplaced] = np.argmin(full, axis=1)
        target_cost[unplaced] = full[np.arange(len(unplaced)), target[unplaced]]
    return target, target_cost


def write_row_lists(state_dir, blocks, shards, paths):
    """Runs on a worker: writes the row numbers of every shard, ascending, as
    an int64 NPY file at `paths[shard]`; returns the row counts."""
    numbers = []
    for block in range(blocks):
        with np.load(_state_path(state_dir, block)) as saved:
            shard = saved["shard"]
            numbers.append((shard, int(saved["begin"]) + np.arange(len(shard), dtype=np.int64)))
    shard = np.concatenate([n[0] for n in numbers])
    rows = np.concatenate([n[1] for n in numbers])
    counts = []
    for s in range(shards):
        listed = rows[shard == s]
        temporary = f"{paths[s]}.{os.getpid()}.tmp.npy"
        np.save(temporary, listed)
        os.replace(temporary, paths[s])
        counts.append(len(listed))
    return counts

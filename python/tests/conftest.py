import contextlib

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def clustered(rng, count, dim, clusters=20):
    """Rows around a few centres, as real embeddings are."""
    centres = rng.normal(size=(clusters, dim)).astype(np.float32)
    picks = rng.integers(0, clusters, size=count)
    return (centres[picks] + 0.3 * rng.normal(size=(count, dim))).astype(np.float32)


@contextlib.contextmanager
def local_cluster_client():
    """A Client of a LocalCluster of two worker processes (each with a nanny)
    of one Dask thread."""
    import distributed

    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as dask_client:
        yield dask_client

"""Faults a cluster has, on a LocalCluster of two worker processes with
nannies: a worker killed during a build, a serving worker dying, and the
client interrupted during a build. Each waits on files and processes, never
on a fixed sleep."""

import os
import signal
import stat
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

from conftest import clustered, local_cluster_client  # noqa: E402
from quarvo.distributed import (  # noqa: E402
    ShardedIndex,
    ShardUnavailableError,
    _build_shard,
    build_sharded,
)
from quarvo.manifest import write_manifest  # noqa: E402

ROWS = 1200
DIM = 8
# Long enough for any wait on this machine, however loaded.
PATIENCE = 120


@pytest.fixture
def client():
    with local_cluster_client() as dask_client:
        yield dask_client


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    path = tmp_path_factory.mktemp("faults") / "base.npy"
    np.save(path, clustered(np.random.default_rng(5), ROWS, DIM))
    return path


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(0.02)


def stalling_executable(folder, shard):
    """A quarvo-bulk stand-in whose first build of `shard` writes the pid of
    the worker running it to `started` and then waits until that worker is
    gone or `release` exists; every other build is the real one."""
    script = folder / "stalls.sh"
    started, release = folder / "started", folder / "release"
    script.write_text(
        "#!/bin/sh\n"
        f'case " $* " in *" {shard} "*)\n'
        f'  if [ ! -e "{started}" ]; then\n'
        f'    echo $PPID > "{started}.tmp" && mv "{started}.tmp" "{started}"\n'
        f'    while kill -0 $PPID 2>/dev/null && [ ! -e "{release}" ]; do sleep 0.05; done\n'
        "    exit 9\n"
        "  fi ;;\n"
        "esac\n"
        f'exec "{os.environ["QUARVO_BULK"]}" "$@"\n'
    )
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    return str(script), started, release


def stalled_worker(started):
    wait_for(lambda: started.exists() and started.read_text().strip(), "the stalled build")
    return int(started.read_text())


def test_a_worker_killed_mid_build_does_not_stop_the_build(client, base, tmp_path):
    executable, started, _ = stalling_executable(tmp_path, "--shard 1/3")
    result = {}
    build = threading.Thread(
        target=lambda: result.setdefault(
            "paths",
            build_sharded(
                client, base, tmp_path / "out", shards=3, threads_per_shard=1,
                executable=executable,
            ),
        )  # fmt: skip
    )
    build.start()
    os.kill(stalled_worker(started), signal.SIGKILL)  # as the OOM killer does
    build.join(PATIENCE)
    assert not build.is_alive()
    assert len(ShardedIndex.open(tmp_path / "out")) == ROWS


def test_a_dead_serving_worker_is_named_and_the_set_reopens(client, base, tmp_path):
    build_sharded(
        client, base, tmp_path, shards=4, threads_per_shard=1, partition="kmeans",
        block_rows=400,
    )  # fmt: skip
    queries = clustered(np.random.default_rng(6), 20, DIM)
    sharded = ShardedIndex.open(tmp_path, client)
    expected, _ = sharded.search(queries, k=5, probe=4)
    victim = sharded._shards.workers[1]
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: victim not in client.scheduler_info()["workers"], "the worker's loss")
    with pytest.raises(ShardUnavailableError, match=r"Shard [13] of 4 \(.*shard-0000[13]"):
        sharded.search(queries, k=5, probe=4)
    client.wait_for_workers(2, timeout=PATIENCE)
    ids, _ = ShardedIndex.open(tmp_path, client).search(queries, k=5, probe=4)
    np.testing.assert_array_equal(ids, expected)


def test_an_interrupted_build_resumes(client, base, tmp_path):
    executable, started, release = stalling_executable(tmp_path, "--shard 2/3")
    out = tmp_path / "out"

    def interrupt_when_stalled():
        stalled_worker(started)
        # Ctrl-C: SIGINT to the main thread, blocked waiting for the shards.
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_when_stalled)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        build_sharded(client, base, out, shards=3, threads_per_shard=1, executable=executable)
    interrupter.join(PATIENCE)
    release.touch()
    names = sorted(os.listdir(out))
    assert "shard-00002-of-00003.qvi" not in names and "manifest.json" in names
    kept = {n: os.stat(out / n).st_ino for n in names if n.endswith("-of-00003.qvi")}
    paths = build_sharded(client, base, out, shards=3, threads_per_shard=1)
    for name, inode in kept.items():
        assert os.stat(out / name).st_ino == inode  # kept, not built again
    assert len(ShardedIndex.open(out)) == ROWS and len(paths) == 3


def test_a_shard_finished_after_a_newer_run_started_is_dropped(base, tmp_path):
    # A task of an interrupted run that is still going when the build is run
    # again: its shard must not replace the new run's file.
    write_manifest(tmp_path, {"format_version": 1, "run": "newer"})
    options = dict(m=16, ef_construction=100, threads=1, partition="rows", metric="cosine",
                   precision="f32", ids=None, dimension=None)  # fmt: skip
    out = tmp_path / "shard-00000-of-00002.qvi"
    with pytest.raises(RuntimeError, match="a later build of .* has started"):
        _build_shard(None, str(base), str(out), 0, 2, options, None, "older")
    assert os.listdir(tmp_path) == ["manifest.json"]
    _build_shard(None, str(base), str(out), 0, 2, options, None, "newer")
    assert len(ShardedIndex([out])) == ROWS // 2

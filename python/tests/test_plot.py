"""python3 -m quarvo.plot: pictures from bench results, curve files and the
results of bench/equal_recall.py."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import clustered
from quarvo import plot

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def run_plot(*args):
    return subprocess.run([sys.executable, "-m", "quarvo.plot", *map(str, args)],
                          capture_output=True, text=True)


@pytest.fixture
def bench_results(rng, tmp_path):
    """The results file of a real `quarvo-bulk bench -o` run on a small index."""
    return run_bench(rng, tmp_path, "small.json")


def run_bench(rng, tmp_path, output):
    exe = os.environ.get("QUARVO_BULK")
    if not exe:
        pytest.skip("QUARVO_BULK names no quarvo-bulk executable")
    data = clustered(rng, 2100, 16)
    np.save(tmp_path / "rows.npy", data[:2000])
    np.save(tmp_path / "queries.npy", data[2000:])
    subprocess.run([exe, "build-index", "-i", tmp_path / "rows.npy", "-o", tmp_path / "small.qvi",
                    "--quiet"], check=True, capture_output=True)
    subprocess.run([exe, "bench", "-i", tmp_path / "small.qvi", "-q", tmp_path / "queries.npy",
                    "--ef", "10,20,50", "--exact", "-t", "1", "-o", tmp_path / output],
                   check=True, capture_output=True)
    return tmp_path / output


PEER = {"label": "hnswlib", "k": 10,
        "points": [{"ef": 10, "recall": 0.8, "qps": 9000.0}, {"ef": 50, "recall": 0.97,
                                                               "qps": 3000.0}]}


def equal_recall_records(sets=("clustered-2000x16-q100",)):
    """Records as bench/equal_recall.py writes them to results.jsonl (two runs)."""
    records = []
    for name in sets:
        for rep in range(2):
            records.append(dict(set=name, rep=rep, system="ours", efc=100, wall=1.0 + rep,
                                peak_kb=1000, save=0.1, file_bytes=10000))
            for efc, wall in ((32, 0.5), (100, 2.0)):
                records.append(dict(set=name, rep=rep, system="hnswlib", efc=efc, wall=wall,
                                    peak_kb=900, save=0.1, file_bytes=9000))
            records.append(dict(set=name, rep=rep, system="hnswlib", efc=32, ef=50, threads=2,
                                recall=0.9))
            for system, scale in (("ours", 1.2), ("hnswlib", 1.0)):
                for ef, recall in ((10, 0.8), (50, 0.95)):
                    records.append(dict(set=name, rep=rep, system=system, efc=100, ef=ef,
                                        threads=1, recall=recall + 0.01 * rep,
                                        qps=scale * 1000.0 / ef))
    return records


def test_the_command_draws_bench_results_with_a_peer(bench_results, tmp_path):
    (tmp_path / "peer.json").write_text(json.dumps(PEER))
    done = run_plot(bench_results, "--peer", tmp_path / "peer.json", "--label", "ours", "-o",
                    tmp_path / "curve.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "curve.png").read_bytes().startswith(PNG_MAGIC)
    # The same in this process (importing matplotlib again takes a while), as SVG.
    assert plot.main([str(bench_results), "--peer", str(tmp_path / "peer.json"), "-o",
                      str(tmp_path / "curve.svg")]) == 0
    assert (tmp_path / "curve.svg").read_bytes().startswith(b"<?xml")
    # The curves drawn: the bench run's three ef values, in ef order, and the peer's.
    ours, peer = plot.read_curves(bench_results) + plot.read_curves(tmp_path / "peer.json",
                                                                     peer=True)
    assert [p[2] for p in ours.points] == [10, 20, 50] and not ours.peer
    assert all(0.0 < p[0] <= 1.0 and p[1] > 0 for p in ours.points)
    assert (peer.label, peer.peer, len(peer.points)) == ("hnswlib", True, 2)


def rounded(points):
    return [tuple(round(value, 9) for value in point) for point in points]


def test_equal_recall_results_give_a_curve_per_set_and_system(tmp_path):
    results = tmp_path / "results.jsonl"
    results.write_text("".join(json.dumps(r) + "\n" for r in equal_recall_records()))
    curves = {c.label: c for c in plot.read_curves(results)}
    assert sorted(curves) == ["hnswlib (clustered-2000x16-q100)", "ours (clustered-2000x16-q100)"]
    ours = curves["ours (clustered-2000x16-q100)"]
    assert not ours.peer and curves["hnswlib (clustered-2000x16-q100)"].peer
    assert rounded(ours.points) == [(0.805, 120.0, 10), (0.955, 24.0, 50)]  # medians of 2 runs
    assert plot.main([str(results), "-o", str(tmp_path / "sweep.png")]) == 0
    assert (tmp_path / "sweep.png").read_bytes().startswith(PNG_MAGIC)

    found = plot.equal_recall_curves(equal_recall_records())["clustered-2000x16-q100"]
    assert {system: rounded(points) for system, points in found["builds"].items()} == {
        "ours": [(0.955, 1.5, 100)], "hnswlib": [(0.9, 0.5, 32), (0.955, 2.0, 100)]}


def test_equal_recall_pictures_one_per_set(tmp_path):
    records = equal_recall_records(sets=("clustered-2000x16-q100", "uniform-3000x8-q100"))
    written = plot.plot_equal_recall(records, tmp_path / "pictures")
    assert [p.name for p in written] == ["clustered-2000x16-q100.png", "uniform-3000x8-q100.png"]
    assert all(p.read_bytes().startswith(PNG_MAGIC) for p in written)
    # Bench scripts run the file itself, without the compiled module.
    (tmp_path / "results.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records))
    alone = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, plot.__file__, "--equal-recall",
                           tmp_path / "results.jsonl", "-o", tmp_path / "svg", "--format", "svg"],
                          capture_output=True, text=True, env=alone, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "svg").iterdir()) == [
        "clustered-2000x16-q100.svg", "uniform-3000x8-q100.svg"]


@pytest.mark.parametrize("content,picture,message", [
    ({"k": 10, "runs": [{"ef": 10, "recall": None, "qps": 5.0}]}, "x.png",
     "has no recall figures"),
    ({"something": "else"}, "x.png", "neither bench results, a curve file nor equal_recall"),
    (PEER, "x.pdf", "must be a .png or .svg file"),
])
def test_inputs_it_cannot_draw_are_refused(tmp_path, capsys, content, picture, message):
    (tmp_path / "in.json").write_text(json.dumps(content))
    assert plot.main([str(tmp_path / "in.json"), "-o", str(tmp_path / picture)]) == 1
    assert message in capsys.readouterr().err
    assert not (tmp_path / picture).exists()


def test_npy_results_are_read_with_the_figures_beside_them(rng, tmp_path):
    results = run_bench(rng, tmp_path, "small.npy")
    (curve,) = plot.read_curves(results)
    assert [p[2] for p in curve.points] == [10, 20, 50] and curve.label == "small"
    assert all(0.0 < p[0] <= 1.0 and p[1] > 0 for p in curve.points)
    assert plot.main([str(results), "-o", str(tmp_path / "npy.png")]) == 0

    Path(str(results) + ".json").unlink()
    with pytest.raises(ValueError, match=r"small.npy.json, which bench -o writes beside it"):
        plot.read_curves(results)
    (tmp_path / "binary.dat").write_bytes(bytes(range(256)))
    with pytest.raises(ValueError, match="not a text file"):
        plot.read_curves(tmp_path / "binary.dat")


def test_curves_of_different_k_are_refused(tmp_path, capsys):
    (tmp_path / "k10.json").write_text(json.dumps(PEER))
    (tmp_path / "k100.json").write_text(json.dumps(dict(PEER, label="deep", k=100)))
    assert plot.main([str(tmp_path / "k10.json"), str(tmp_path / "k100.json"), "-o",
                      str(tmp_path / "mixed.png")]) == 1
    error = capsys.readouterr().err
    assert "different k: hnswlib (k = 10), deep (k = 100)" in error
    assert not (tmp_path / "mixed.png").exists()


@pytest.mark.parametrize("low,high", [(2000, 25000), (150, 90000), (5200, 8100), (12, 15)])
def test_qps_ticks_label_several_values_across_the_range(low, high):
    ticks = plot.qps_ticks(low, high)
    # Across the range (a step beyond it at most, for a narrow one).
    assert low / 2 <= ticks[0] and ticks[-1] <= high * 2, ticks
    assert len(ticks) >= (3 if high / low < 2 else 4), ticks
    assert ticks == sorted(set(ticks))


def test_the_picture_labels_the_qps_ticks_and_every_points_ef():
    curves = [plot.Curve("ours", 10, [(0.8, 25000.0, 10), (0.9, 9000.0, 40), (0.99, 2000.0, 200)]),
              plot.Curve("peer", 10, [(0.85, 12000.0, 16), (0.95, 4000.0, None)], peer=True)]
    figure, (axes,) = plot._figure(7, 4.5)
    plot._draw_qps(axes, curves)
    labels = [t.get_text() for t in axes.get_yticklabels()]
    assert labels == ["2k", "5k", "10k", "20k"]
    assert sorted(t.get_text() for t in axes.texts) == ["ef 10", "ef 16", "ef 200", "ef 40"]
    assert axes.get_xlabel() == "recall@10"

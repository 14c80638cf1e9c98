"""Pictures of benchmark results: recall@k against queries per second.

    python3 -m quarvo.plot results.json [more.json ...] -o curve.png|svg [--peer peer.json ...]
    python3 -m quarvo.plot --equal-recall results.jsonl -o DIR [--format png|svg]

The first form draws one line per input, recall@k across and queries per second
up a logarithmic axis (up and to the right is better). Inputs are told apart by
their content:

- the results of `quarvo-bulk bench -o results.json` or `-o results.npy`
  (recall needs -g or --exact; an NPY file's figures are read from the
  results.npy.json that bench writes beside it): one line, its runs in ef
  order, named after the file (or --label);
- a curve file: {"label": "hnswlib", "k": 10, "peer": true,
  "points": [{"ef": 50, "recall": 0.93, "qps": 8120.5}, ...]} ("ef" and
  "peer" may be left out);
- the results.jsonl of bench/equal_recall.py: one line per data set and
  system (its one-thread ef sweep, median of the runs).

Peers' lines (files given with --peer, curve files with "peer": true, and
every system but "ours" in equal_recall results) are dashed. Every point is
labelled with its ef. All lines must share one k (the recall axis is
recall@k): inputs of different k are refused.

The second form draws, for each data set of an equal_recall results.jsonl, our
build time and hnswlib's against their recall@10 at ef 50 (hnswlib swept over
ef_construction), and both one-thread QPS curves: DIR/<set>.png.

Only the standard library and matplotlib are used, so bench scripts can run
this file directly (python3 python/quarvo/plot.py ...) without the compiled
module.
"""

import argparse
import json
import math
import statistics
import sys
from dataclasses import dataclass, field
from pathlib import Path

__all__ = ["Curve", "read_curves", "plot_curves", "equal_recall_curves", "plot_equal_recall",
           "check_one_k", "qps_ticks", "main"]

# The query ef at which bench/equal_recall.py compares build recall.
BUILD_RECALL_EF = 50


@dataclass
class Curve:
    """One line: (recall, QPS, ef or None) points in the order drawn."""

    label: str
    k: int
    points: list = field(default_factory=list)
    peer: bool = False


def _bench_curve(doc, path, label):
    points = [(run["recall"], run["qps"], run.get("ef")) for run in doc["runs"]]
    if any(recall is None for recall, _, _ in points):
        raise ValueError(f"{path}: has no recall figures (run bench with -g or --exact)")
    points.sort(key=lambda p: (p[2] is None, p[2]))
    return Curve(label or Path(path).stem, int(doc.get("k", 10)), points)


def _file_curve(doc, path, label):
    points = [(p["recall"], p["qps"], p.get("ef")) for p in doc["points"]]
    return Curve(label or doc.get("label") or Path(path).stem, int(doc.get("k", 10)), points,
                 bool(doc.get("peer", False)))


def _median_by(records, keys, value):
    """{tuple of keys: median of value} over the records that have it."""
    groups = {}
    for record in records:
        if value in record and all(k in record for k in keys):
            groups.setdefault(tuple(record[k] for k in keys), []).append(record[value])
    return {key: statistics.median(values) for key, values in groups.items()}


def equal_recall_curves(records):
    """{set: {"sweeps": {system: Curve}, "builds": {system: [(recall, seconds, efc)]}}} from
    the records of bench/equal_recall.py (one dict per line of its results.jsonl)."""
    out = {}
    for name in dict.fromkeys(r["set"] for r in records):
        mine = [r for r in records if r["set"] == name]
        # The query sweep runs on the index built with our ef_construction.
        sweep_efc = next((r["efc"] for r in mine if r["system"] == "ours"), None)
        one_thread = [r for r in mine if r.get("threads") == 1 and r["efc"] == sweep_efc]
        recall = _median_by(one_thread, ("system", "ef"), "recall")
        qps = _median_by(one_thread, ("system", "ef"), "qps")
        sweeps = {}
        for system, ef in sorted(recall, key=lambda key: (key[0] != "ours", key)):
            curve = sweeps.setdefault(system, Curve(f"{system} ({name})", 10, peer=system != "ours"))
            curve.points.append((recall[(system, ef)], qps[(system, ef)], ef))
        build_recall = _median_by([r for r in mine if r.get("ef") == BUILD_RECALL_EF],
                                  ("system", "efc"), "recall")
        wall = _median_by(mine, ("system", "efc"), "wall")
        builds = {}
        for (system, efc), seconds in sorted(wall.items(), key=lambda kv: (kv[0][0] != "ours",
                                                                            kv[0])):
            if (system, efc) in build_recall:
                builds.setdefault(system, []).append((build_recall[(system, efc)], seconds, efc))
        out[name] = {"sweeps": sweeps, "builds": builds}
    return out


def _read_records(path):
    with open(path) as lines:
        return [json.loads(line) for line in lines if line.strip()]


NPY_MAGIC = b"\x93NUMPY"


def _read_text(path):
    """The file's text; for bench's NPY results, that of the figures file beside it."""
    raw = Path(path).read_bytes()
    if raw.startswith(NPY_MAGIC):
        figures = Path(str(path) + ".json")
        if not figures.is_file():
            raise ValueError(f"{path}: an NPY results file holds the neighbours only; its "
                             f"figures are in {figures.name}, which bench -o writes beside it, "
                             "and it is missing")
        raw = figures.read_bytes()
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{path}: neither bench results, a curve file nor equal_recall "
                         "results (not a text file)") from None


def read_curves(path, peer=False, label=None):
    """The curves of one input file (see the module's text); `peer` marks them all
    as peers', `label` names a single curve."""
    text = _read_text(path)
    try:
        doc = json.loads(text)
    except json.JSONDecodeError:
        doc = None  # several JSON lines: equal_recall records
    if isinstance(doc, dict) and "runs" in doc:
        curves = [_bench_curve(doc, path, label)]
    elif isinstance(doc, dict) and "points" in doc:
        curves = [_file_curve(doc, path, label)]
    else:
        try:
            records = [json.loads(line) for line in text.splitlines() if line.strip()]
            sets = equal_recall_curves(records)
        except (json.JSONDecodeError, KeyError, TypeError):
            sets = None
        if not sets:
            raise ValueError(f"{path}: neither bench results, a curve file nor equal_recall "
                             "results")
        curves = [c for found in sets.values() for c in found["sweeps"].values()]
    for curve in curves:
        curve.peer = curve.peer or peer
        if not curve.points:
            raise ValueError(f"{path}: {curve.label} has no points")
    return curves


def _figure(width, height, columns=1):
    # Figure without pyplot: no display and no global state.
    from matplotlib.figure import Figure

    figure = Figure(figsize=(width, height), layout="constrained")
    return figure, figure.subplots(1, columns, squeeze=False)[0]


def check_one_k(curves):
    """The k all curves share; a ValueError naming them when they differ."""
    ks = {c.k for c in curves}
    if len(ks) > 1:
        named = ", ".join(f"{c.label} (k = {c.k})" for c in curves)
        raise ValueError(f"the lines have different k: {named}; recall@k of different k "
                         "cannot share one axis: plot each k on its own")
    return ks.pop() if ks else 10


def _rate_text(rate):
    """A QPS tick's label: 800, 1.5k, 20k, 1.2M."""
    for scale, suffix in ((1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.3g}{suffix}"
    return f"{rate:.3g}"


def qps_ticks(low, high):
    """Tick values for a log QPS axis from `low` to `high`: the 1-2-5 steps of
    each decade, or finer ones when those give fewer than four inside; for a
    range too narrow for three, the nearest steps on either side as well."""
    low, high = min(low, high), max(low, high)
    for steps in ((1, 2, 5), (1, 1.5, 2, 3, 5, 7), (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9)):
        ticks = [m * 10.0 ** e
                 for e in range(math.floor(math.log10(low)) - 1, math.ceil(math.log10(high)) + 2)
                 for m in steps]
        inside = [t for t in ticks if low <= t <= high]
        if len(inside) >= 4:
            return inside
    if len(inside) < 3:
        inside = [max(t for t in ticks if t < low), *inside, min(t for t in ticks if t > high)]
    return inside


def _draw_qps(axes, curves):
    k = check_one_k(curves)
    for curve in curves:
        recalls = [p[0] for p in curve.points]
        rates = [p[1] for p in curve.points]
        line, = axes.plot(recalls, rates, marker="o" if not curve.peer else "s", markersize=4,
                          linestyle="--" if curve.peer else "-", label=curve.label)
        for recall, rate, ef in curve.points:
            if ef is not None:
                axes.annotate(f"ef {ef}", (recall, rate), textcoords="offset points",
                              xytext=(3, 4), fontsize="x-small", color=line.get_color())
    axes.set_yscale("log")
    rates = [p[1] for c in curves for p in c.points if p[1] > 0]
    if rates:
        from matplotlib.ticker import FixedLocator, NullFormatter, NullLocator

        ticks = qps_ticks(min(rates), max(rates))
        axes.yaxis.set_major_locator(FixedLocator(ticks))
        axes.set_yticklabels([_rate_text(t) for t in ticks])
        axes.yaxis.set_minor_locator(NullLocator())
        axes.yaxis.set_minor_formatter(NullFormatter())
        axes.set_ylim(min(rates + ticks) / 1.15, max(rates + ticks) * 1.15)
    axes.set_xlabel(f"recall@{k}")
    axes.set_ylabel("queries per second (log)")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend(fontsize="small")


def _check_output(path):
    suffix = Path(path).suffix.lower()
    if suffix not in (".png", ".svg"):
        raise ValueError(f"{path}: the picture must be a .png or .svg file")


def plot_curves(curves, out, title=None):
    """Draws recall@k against QPS (log axis), one line per curve, into `out`
    (.png or .svg)."""
    _check_output(out)
    figure, (axes,) = _figure(7, 4.5)
    _draw_qps(axes, curves)
    axes.set_title(title or "Recall against queries per second")
    figure.savefig(out, dpi=110)
    return Path(out)


def plot_equal_recall(records, out_dir, image_format="png"):
    """For each data set of bench/equal_recall.py's records (a list of dicts, or
    the path of its results.jsonl): build seconds against build recall, and the
    one-thread QPS curves, into out_dir/<set>.<format>. Returns the paths."""
    if isinstance(records, (str, Path)):
        records = _read_records(records)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    written = []
    for name, found in equal_recall_curves(records).items():
        figure, (build, queries) = _figure(11, 4.3, columns=2)
        for system, points in found["builds"].items():
            peer = system != "ours"
            build.plot([p[0] for p in points], [p[1] for p in points],
                       marker="s" if peer else "*", markersize=6 if peer else 12,
                       linestyle="--" if peer else "-", label=system)
            for recall, seconds, efc in points:
                build.annotate(f"efc {efc}", (recall, seconds), textcoords="offset points",
                               xytext=(4, 4), fontsize="x-small")
        build.set_xlabel(f"recall@10 at ef {BUILD_RECALL_EF}")
        build.set_ylabel("build seconds (whole process)")
        build.set_title("Build")
        build.grid(True, alpha=0.3)
        build.legend(fontsize="small")
        _draw_qps(queries, [Curve(system, c.k, c.points, c.peer)
                            for system, c in found["sweeps"].items()])
        queries.set_title("Queries on one thread")
        figure.suptitle(name)
        path = out_dir / f"{name}.{image_format}"
        figure.savefig(path, dpi=110)
        written.append(path)
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quarvo.plot",
        description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("results", nargs="*", help="results, curve or equal_recall files")
    parser.add_argument("-o", "--output", required=True,
                        help="the picture (.png or .svg); with --equal-recall, a directory")
    parser.add_argument("--peer", action="append", default=[], metavar="FILE",
                        help="a peer's curve (drawn dashed); may be repeated")
    parser.add_argument("--label", action="append", default=[],
                        help="names of the results files' lines, in order")
    parser.add_argument("--title", help="the picture's title")
    parser.add_argument("--equal-recall", metavar="RESULTS_JSONL",
                        help="draw bench/equal_recall.py's build and QPS curves per data set")
    parser.add_argument("--format", choices=("png", "svg"), default="png",
                        help="picture format with --equal-recall (default png)")
    args = parser.parse_args(argv)
    try:
        if args.equal_recall:
            for path in plot_equal_recall(args.equal_recall, args.output, args.format):
                print(path)
            return 0
        if not args.results and not args.peer:
            parser.error("give at least one results file")
        if len(args.label) > len(args.results):
            parser.error("more --label than results files")
        labels = args.label + [None] * (len(args.results) - len(args.label))
        curves = [c for path, label in zip(args.results, labels) for c in read_curves(path,
                                                                                      label=label)]
        curves += [c for path in args.peer for c in read_curves(path, peer=True)]
        print(plot_curves(curves, args.output, args.title))
    except (OSError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

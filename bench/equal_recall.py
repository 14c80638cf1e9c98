#!/usr/bin/env python3
"""Compares quarvo-bulk with hnswlib at equal recall, as whole processes.

Per data set it prints:
- build: our whole-process `build-index` wall time (read, build, save; M 16,
  -e 100) against hnswlib's whole process (load, build, save; M 16) swept over
  ef_construction and interpolated at our recall@10 at ef 50;
- queries on one thread: both swept over ef (hnswlib built with M 16,
  ef_construction 100), QPS interpolated at recall@10 0.90, 0.95 and 0.99;
- save and load seconds, index file size and the peak memory of the build.
Then a summary of the ratios ours/hnswlib. Every figure is the median of
--repeat runs; in each run ours and hnswlib alternate (odd runs start with
hnswlib), so that both see the same load on a shared machine.

The peers and the data generator are compiled from bench/peers/ with
-O3 -march=native (as bench/compare_peers.sh does); build wall time and peak
memory come from /usr/bin/time -v. Generated data sets come from
bench/data_generator.h with fixed seeds and exact ground truth under the
set's metric (cosine unless the set names another); their held-out queries
are drawn from the same distribution as the indexed rows. Real data sets are the directories that
bench/make_real_sets.sh writes (base.npy, queries.npy, truth.npy, meta.json):
each is indexed with the metric its meta.json names.

Environment: QUARVO_BULK (the executable, if --quarvo is not given), CXX
(default g++).
"""
import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
PEERS = HERE / "peers"
M = 16
OUR_EFC = 100  # our build's ef_construction, and hnswlib's for the query sweep
RECALL_EF = 50  # the query breadth at which build recall is compared
K = 10
MB = 1048576.0
TARGETS = (0.90, 0.95, 0.99)
# Above 128 dimensions under Euclidean and dot product too: the project has no
# real 300-d word vectors, so a generated 300-d set stands in for them.
DEFAULT_SETS = ("clustered:100000:128 embedding:50000:768 uniform:100000:96 "
                "embedding:100000:300:euclidean embedding:50000:960:euclidean "
                "embedding:50000:960:dot_product real")
SCALE_ROWS = "250000,500000,1000000"
SCALE_DIM = 128
KINDS = ("clustered", "embedding", "uniform")
METRICS = ("cosine", "euclidean", "dot_product")


class DataSet:
    """One data set: `data` holds base.npy, queries.npy and truth.npy; `kind`,
    `n` and `dim` say how to generate them (kind None: a real set, made by
    bench/make_real_sets.sh)."""

    def __init__(self, name, data, metric, queries, kind=None, n=0, dim=0):
        self.name, self.data, self.metric, self.queries = name, Path(data), metric, queries
        self.kind, self.n, self.dim = kind, n, dim

    def describe(self):
        return "%s: %d x %d%s" % (self.name, self.n, self.dim, "" if self.kind else ", real")


def real_sets(real_dir, only=None):
    """The sets under `real_dir` that have a meta.json (only the one named
    `only` if given)."""
    found = []
    for meta_path in sorted(Path(real_dir).glob("*/meta.json")):
        d = meta_path.parent
        if only and d.name != only:
            continue
        if not (d / "truth.npy").exists():
            continue
        meta = json.loads(meta_path.read_text())
        found.append(DataSet("real-" + d.name, d, meta["metric"], meta["queries"], None, meta["n"],
                             meta["dim"]))
    return found


def log(message):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), message), file=sys.stderr, flush=True)


def int_list(text):
    return sorted({int(x) for x in text.split(",") if x.strip()})


def parse_args(argv):
    # "--extra-ours --build-breadth 100" would read the value as an option:
    # glue the value to the option first.
    argv = list(argv)
    for i, a in enumerate(argv[:-1]):
        if a == "--extra-ours":
            argv[i : i + 2] = ["--extra-ours=" + argv[i + 1]]
            break
    p = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="\n\n".join(__doc__.split("\n\n")[1:]),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "--sets",
        help='data sets, "kind:N:D[:METRIC] ..." with kind clustered, embedding or uniform '
        "and METRIC cosine (the default), euclidean or dot_product, \"real\" (every set under "
        '--real-dir) or "real:NAME" (one of them) (default: %s; "real" adds nothing while '
        "--real-dir has no sets)" % DEFAULT_SETS,
    )
    p.add_argument(
        "--real-dir", default="/tmp/quarvo-real",
        help="where bench/make_real_sets.sh wrote the real sets (default %(default)s)",
    )
    p.add_argument(
        "--scale", nargs="?", const=SCALE_ROWS, default="", metavar="N,...",
        help="add clustered N x %d sets, for how cost grows with N (default N: %s)"
        % (SCALE_DIM, SCALE_ROWS),
    )
    p.add_argument(
        "--compression-levels", type=int_list, default=[], metavar="L,...",
        help="also build ours with --compression-level L for each L (0-9; needs a "
        "quarvo-bulk that has the option) and show save, load, size and build time per level",
    )
    p.add_argument("--repeat", type=int, help="runs per figure, median (default 3)")
    p.add_argument("--queries", type=int, default=1000,
                   help="held-out queries per set (default 1000)")
    p.add_argument(
        "--quick",
        action="store_true",
        help="one small set (clustered 20000 x 128) and --repeat 1 unless given: a check in "
        "a minute or two",
    )
    p.add_argument(
        "--work", default="/tmp/quarvo-equal-recall",
        help="data, indices, logs and results.jsonl (default %(default)s)",
    )
    p.add_argument(
        "--threads",
        type=int,
        default=len(os.sched_getaffinity(0)),
        help="build threads (default: all processors); the QPS sweep always runs on one",
    )
    p.add_argument(
        "--extra-ours",
        default="",
        metavar="ARGS",
        help='extra build-index arguments, e.g. "--precision f16" (write --extra-ours="-x ..." '
        "or put the value in quotes)",
    )
    p.add_argument(
        "--report", metavar="RESULTS",
        help="measure nothing: print the tables of the sets of --sets from the results.jsonl of "
        "an earlier (or unfinished) run, with the same --efc and --compression-levels",
    )
    p.add_argument("--quarvo",
                   help="the quarvo-bulk executable (default: $QUARVO_BULK or build/release)")
    p.add_argument(
        "--efc",
        type=int_list,
        default=int_list("32,48,64,100,150"),
        help="hnswlib's ef_construction sweep (default 32,48,64,100,150; 100 is always built)",
    )
    p.add_argument(
        "--sweep",
        type=int_list,
        default=int_list("10,16,24,32,50,64,100,150,200"),
        help="ef values of the one-thread query sweep (default 10,16,24,32,50,64,100,150,200; "
        "50 is always run)",
    )
    p.add_argument(
        "--plot",
        metavar="DIR",
        help="draw the build-time and QPS curves of each set, ours and hnswlib's, into DIR "
        "(python3-matplotlib)",
    )
    args = p.parse_args(argv)
    if args.sets is None:
        args.sets = "clustered:20000:128" if args.quick else DEFAULT_SETS
    if args.repeat is None:
        args.repeat = 1 if args.quick else 3
    args.efc = sorted(set(args.efc) | {OUR_EFC})
    args.sweep = sorted(set(args.sweep) | {RECALL_EF})
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if any(not 0 <= level <= 9 for level in args.compression_levels):
        p.error("--compression-levels: levels are 0 to 9")
    items = args.sets.split()
    items += ["clustered:%d:%d" % (n, SCALE_DIM) for n in int_list(args.scale or "")]
    sets = []
    for item in items:
        parts = item.split(":")
        if parts[0] == "real" and len(parts) <= 2:
            found = real_sets(args.real_dir, parts[1] if len(parts) == 2 else None)
            if not found and (len(parts) == 2 or args.sets.split() != DEFAULT_SETS.split()):
                p.error("no real set %sin %s (make them with bash bench/make_real_sets.sh %s)"
                        % (parts[1] + " " if len(parts) == 2 else "", args.real_dir,
                           args.real_dir))
            sets += found
        elif len(parts) in (3, 4) and parts[0] in KINDS and (len(parts) == 3
                                                             or parts[3] in METRICS):
            kind, n, dim = parts[0], int(parts[1]), int(parts[2])
            metric = parts[3] if len(parts) == 4 else "cosine"
            name = "%s-%dx%d-q%d%s" % (kind, n, dim, args.queries,
                                       "" if metric == "cosine" else "-" + metric)
            sets.append(DataSet(name, Path(args.work) / name, metric, args.queries, kind, n, dim))
        else:
            p.error("bad data set %r (want kind:N:D[:METRIC], kind clustered, embedding or "
                    "uniform, METRIC cosine, euclidean or dot_product; real; real:NAME)" % item)
    args.sets = list({s.name: s for s in sets}.values())  # each set once
    return args


# ---- tools


def find_quarvo(args):
    if args.quarvo:
        path = Path(args.quarvo)
        if not os.access(path, os.X_OK):
            sys.exit("not an executable: %s" % path)
        return path.resolve()
    path = Path(os.environ.get("QUARVO_BULK", REPO / "build/release/quarvo-tools/quarvo-bulk"))
    if not os.access(path, os.X_OK):
        log("building quarvo-bulk (release)...")
        env = dict(os.environ, QUARVO_JOBS=os.environ.get("QUARVO_JOBS", "2"))
        subprocess.run(["bash", str(REPO / "scripts/build.sh"), "release"], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        path = REPO / "build/release/quarvo-tools/quarvo-bulk"
    return path.resolve()


def compile_peer(bin_dir, name, *flags):
    out = bin_dir / name
    sources = [PEERS / (name + ".cpp"), HERE / "data_generator.h", *PEERS.glob("*.h")]
    if out.exists() and all(s.stat().st_mtime <= out.stat().st_mtime for s in sources):
        return out
    log("compiling %s..." % name)
    cxx = os.environ.get("CXX", "g++")
    subprocess.run([cxx, "-std=c++20", "-O3", "-march=native", "-o", str(out),
                    str(PEERS / (name + ".cpp")), *flags], check=True)
    return out


def run(command, log_path, timed=False):
    """Runs `command` with its output in `log_path`; under /usr/bin/time -v if
    `timed`. Returns the output and, if timed, (wall seconds, peak kB)."""
    time_path = Path(str(log_path) + ".time")
    full = ["/usr/bin/time", "-v", "-o", str(time_path), *command] if timed else command
    with open(log_path, "w") as out:
        code = subprocess.run([str(c) for c in full], stdout=out,
                              stderr=subprocess.STDOUT).returncode
    text = Path(log_path).read_text()
    if code != 0:
        sys.stderr.write(text[-3000:])
        sys.exit("failed (exit %d): %s (log: %s)" % (code, shlex.join(map(str, command)), log_path))
    if not timed:
        return text, None
    wall = peak = None
    for line in time_path.read_text().splitlines():
        label, _, value = line.strip().rpartition(": ")
        if label.startswith("Elapsed (wall clock)"):
            wall = 0.0
            for part in value.split(":"):
                wall = wall * 60 + float(part)
        elif label == "Maximum resident set size (kbytes)":
            peak = int(value)
    return text, (wall, peak)


def key_values(text, system="hnswlib"):
    """The "system=... key=value ..." lines of a peer program, as dicts."""
    rows = []
    for line in text.splitlines():
        if line.startswith("system=%s " % system):
            rows.append({k: float(v) for k, v in (kv.split("=", 1) for kv in line.split()[1:])})
    return rows


def match_float(pattern, text, what):
    found = re.search(pattern, text, re.M)
    if not found:
        sys.exit("no %s line in the output:\n%s" % (what, text[-2000:]))
    return float(found.group(1))


# ---- one run of each measurement


class Bench:
    def __init__(self, args, quarvo, bin_dir):
        self.args, self.quarvo, self.bin = args, quarvo, bin_dir
        self.hnswlib = compile_peer(bin_dir, "hnswlib_peer", "-pthread")
        self.records = []
        self.results = Path(args.work) / "results.jsonl"
        self.results.write_text("")
        if args.compression_levels and "--compression-level" not in run(
                [quarvo, "build-index", "--help"], Path(args.work) / "build-index-help.log")[0]:
            sys.exit("--compression-levels: %s build-index has no --compression-level option"
                     % quarvo)

    def record(self, **fields):
        self.records.append(fields)
        with open(self.results, "a") as out:
            out.write(json.dumps(fields) + "\n")

    def build_ours(self, s, r, rep, level=None):
        """Our whole-process build; `level`: with --compression-level `level`
        (system "ours c<level>"), else with the default and --extra-ours."""
        system = "ours" if level is None else "ours c%d" % level
        tag = system.replace(" ", "-")
        index = r / (tag + ".qvi")
        metric = [] if s.metric == "cosine" else ["--metric", s.metric]
        variant = (shlex.split(self.args.extra_ours) if level is None
                   else ["--compression-level", level])
        command = [self.quarvo, "build-index", "-i", s.data / "base.npy", "-o", index, "-m", M,
                   "-e", OUR_EFC, "-t", self.args.threads, "--quiet", *metric, *variant]
        text, (wall, peak) = run(command, r / ("logs/%s.build.log" % tag), timed=True)
        save = match_float(r"^Saved .* in ([0-9.]+)s", text, '"Saved"')
        self.record(set=s.name, rep=rep, system=system, efc=OUR_EFC, wall=wall, peak_kb=peak,
                    save=save, file_bytes=index.stat().st_size)
        if level is not None:  # its load time and recall at RECALL_EF
            self.search_ours(s, r, rep, system, [RECALL_EF])
            index.unlink()

    def build_hnswlib(self, s, r, rep, efc):
        index = r / ("hnswlib-efc%d.idx" % efc)
        command = [self.hnswlib, "build", s.data / "base.npy", index, M, efc, self.args.threads,
                   s.metric]
        text, (wall, peak) = run(command, r / ("logs/hnswlib-efc%d.build.log" % efc), timed=True)
        figures = key_values(text)[0]
        self.record(set=s.name, rep=rep, system="hnswlib", efc=efc, wall=wall, peak_kb=peak,
                    save=figures["save_seconds"], file_bytes=index.stat().st_size)
        if efc != OUR_EFC:  # its recall at RECALL_EF; the efc-100 index gets the full sweep
            self.search_hnswlib(s, r, rep, efc, [RECALL_EF], self.args.threads)
            index.unlink()

    def search_ours(self, s, r, rep, system="ours", efs=None):
        tag = system.replace(" ", "-")
        command = [self.quarvo, "bench", "-i", r / (tag + ".qvi"), "-q", s.data / "queries.npy",
                   "-g", s.data / "truth.npy", "--ef", ",".join(map(str, efs or self.args.sweep)),
                   "-t", 1, "-k", K]
        text, _ = run(command, r / ("logs/%s.search.log" % tag))
        load = match_float(r"^Loaded:.*\(in ([0-9.]+)s\)", text, '"Loaded:"')
        self.record(set=s.name, rep=rep, system=system, efc=OUR_EFC, load=load)
        row = re.compile(r"^ +(\d+) +([0-9.]+) +([0-9.]+) +[0-9.]+ +[0-9.]+$", re.M)
        for ef, recall, qps in row.findall(text):
            self.record(set=s.name, rep=rep, system=system, efc=OUR_EFC, ef=int(ef), threads=1,
                        recall=float(recall), qps=float(qps))

    def search_hnswlib(self, s, r, rep, efc, efs, threads):
        command = [self.hnswlib, "search", r / ("hnswlib-efc%d.idx" % efc), s.data / "queries.npy",
                   s.data / "truth.npy", ",".join(map(str, efs)), threads, K, s.metric]
        text, _ = run(command, r / ("logs/hnswlib-efc%d.search.log" % efc))
        for figures in key_values(text):
            if "load_seconds" in figures:
                self.record(set=s.name, rep=rep, system="hnswlib", efc=efc,
                            load=figures["load_seconds"])
            else:
                self.record(set=s.name, rep=rep, system="hnswlib", efc=efc, ef=int(figures["ef"]),
                            threads=threads, recall=figures["recall"], qps=figures["qps"])

    def measure_set(self, s):
        """Every run on data set `s`; indices and logs go to work/NAME."""
        r = Path(self.args.work) / s.name
        (r / "logs").mkdir(parents=True, exist_ok=True)
        if s.kind and (not (s.data / "truth.npy").exists()
                       or (s.data / "truth.npy").stat().st_size == 0):
            log("[%s] generating data and exact neighbours..." % s.name)
            generate = compile_peer(self.bin, "generate_data", "-pthread")
            run([generate, s.kind, s.n, s.dim, self.args.queries, s.data, s.metric],
                r / "logs/generate.log")
        for rep in range(self.args.repeat):
            builds = [("ours", partial(self.build_ours, s, r, rep))]
            builds += [("ours --compression-level %d" % level,
                        partial(self.build_ours, s, r, rep, level))
                       for level in self.args.compression_levels]
            builds += [("hnswlib efc %d" % efc, partial(self.build_hnswlib, s, r, rep, efc))
                       for efc in self.args.efc]
            sweeps = [("ours", partial(self.search_ours, s, r, rep)),
                      ("hnswlib efc %d" % OUR_EFC,
                       partial(self.search_hnswlib, s, r, rep, OUR_EFC, self.args.sweep, 1))]
            step = 1 if rep % 2 == 0 else -1  # odd runs start with hnswlib
            for what, steps in (("build", builds), ("one-thread ef sweep", sweeps)):
                for label, measure in steps[::step]:
                    log("[%s] run %d/%d: %s, %s..."
                        % (s.name, rep + 1, self.args.repeat, what, label))
                    measure()
        return s


# ---- analysis


def interpolate(points, target):
    """points: (setting, recall, value) in setting order. Returns (value,
    setting, (s0, s1)) where the curve first reaches `target` recall, linear
    between neighbouring settings, or None if it never does."""
    for (s0, r0, v0), (s1, r1, v1) in zip(points, points[1:]):
        if min(r0, r1) <= target <= max(r0, r1):
            f = 0.0 if r1 == r0 else (target - r0) / (r1 - r0)
            return v0 + f * (v1 - v0), s0 + f * (s1 - s0), (s0, s1)
    for s, r, v in points:
        if r == target:
            return v, s, (s, s)
    return None


class Figures:
    """Medians over the runs of one data set."""

    def __init__(self, records, name):
        self.records = [r for r in records if r["set"] == name]

    def median(self, system, field, efc=OUR_EFC, ef=None):
        values = [r[field] for r in self.records
                  if r["system"] == system and r["efc"] == efc and r.get("ef") == ef
                  and field in r]
        return statistics.median(values) if values else None

    def sweep(self, system):
        """(ef, recall, QPS) of the one-thread sweep, in ef order."""
        efs = sorted({r["ef"] for r in self.records
                      if r["system"] == system and r["efc"] == OUR_EFC and r.get("threads") == 1})
        return [(ef, self.median(system, "recall", ef=ef), self.median(system, "qps", ef=ef))
                for ef in efs]


def fmt(value, form):
    return "-" if value is None else form % value


def ratio(a, b):
    return a / b if a is not None and b else None


def report_builds(fig, args):
    """Prints the build table and returns (ratio ours/hnswlib, "*" if our
    recall lies outside hnswlib's range)."""
    extra = (" " + args.extra_ours) if args.extra_ours else ""
    print("Build, whole process (ours: read+build+save, -e %d%s; hnswlib: load+build+save)"
          % (OUR_EFC, extra))
    print("  %-8s %5s %9s %9s %9s %8s %15s" % ("system", "efc", "wall s", "peak MB", "file MB",
                                               "save s", "recall@10 ef%d" % RECALL_EF))
    ours = [("ours", OUR_EFC)] + [("ours c%d" % c, OUR_EFC) for c in args.compression_levels]
    for system, efc in ours + [("hnswlib", e) for e in args.efc]:
        peak, size = fig.median(system, "peak_kb", efc), fig.median(system, "file_bytes", efc)
        print("  %-8s %5d %9s %9s %9s %8s %15s" % (
            system, efc, fmt(fig.median(system, "wall", efc), "%.2f"),
            fmt(peak and peak / 1024, "%.1f"), fmt(size and size / MB, "%.1f"),
            fmt(fig.median(system, "save", efc), "%.3f"),
            fmt(fig.median(system, "recall", efc, ef=RECALL_EF), "%.4f")))

    curve = [(e, fig.median("hnswlib", "recall", e, ef=RECALL_EF), fig.median("hnswlib", "wall", e))
             for e in args.efc]
    curve = [c for c in curve if c[1] is not None and c[2] is not None]
    target, our_wall = fig.median("ours", "recall", ef=RECALL_EF), fig.median("ours", "wall")
    if target is None or not curve or our_wall is None:
        return None, ""
    hit = interpolate(curve, target)
    if hit:
        wall, efc, (e0, e1) = hit
        where = "at efc %d" % e0 if e0 == e1 else "between efc %d and %d" % (e0, e1)
        print("  hnswlib at our recall %.4f: efc ~%.0f, %.2f s (interpolated %s)"
              % (target, efc, wall, where))
        note = ""
    else:
        low, high = min(c[1] for c in curve), max(c[1] for c in curve)
        efc, recall, wall = min(curve, key=lambda c: abs(c[1] - target))
        above = target > high
        print("  our recall %.4f is %s hnswlib's swept range (%.4f-%.4f); nearest point: efc %d, "
              "recall %.4f, %.2f s" % (target, "above" if above else "below", low, high, efc,
                                       recall, wall))
        print("  (hnswlib would need %s time to reach our recall: the ratio at equal recall is %s)"
              % (("more", "lower") if above else ("less", "higher")))
        note = "*"
    build = our_wall / wall
    print("  -> build time ours/hnswlib %.2f%s (lower is better: ours is %.2fx as fast%s)"
          % (build, note, 1 / build, ", against the nearest point" if note else ""))
    return build, note


def report_queries(fig):
    """Prints both sweeps and returns {target recall: QPS ratio ours/hnswlib}."""
    print("Queries on one thread, k %d (hnswlib built with efc %d)" % (K, OUR_EFC))
    sweeps = {s: fig.sweep(s) for s in ("ours", "hnswlib")}
    by_ef = {s: {ef: (r, q) for ef, r, q in points} for s, points in sweeps.items()}
    print("  %6s %12s %10s %15s %12s %16s" % ("ef", "ours recall", "ours QPS", "hnswlib recall",
                                              "hnswlib QPS", "QPS ratio at ef"))
    for ef in sorted(set(by_ef["ours"]) | set(by_ef["hnswlib"])):
        (ro, qo), (rh, qh) = (by_ef[s].get(ef, (None, None)) for s in ("ours", "hnswlib"))
        print("  %6d %12s %10s %15s %12s %16s" % (ef, fmt(ro, "%.4f"), fmt(qo, "%.0f"),
                                                  fmt(rh, "%.4f"), fmt(qh, "%.0f"),
                                                  fmt(ratio(qo, qh), "%.2f")))
    print("  %-14s %10s %12s %14s" % ("QPS at recall", "ours", "hnswlib", "ours/hnswlib"))
    ratios = {}
    for target in TARGETS:
        hits = {s: interpolate(points, target) for s, points in sweeps.items()}
        qo, qh = (hits[s] and hits[s][0] for s in ("ours", "hnswlib"))
        ratios[target] = ratio(qo, qh)
        print("  %-14s %10s %12s %14s%s" % ("%.2f" % target, fmt(qo, "%.0f"), fmt(qh, "%.0f"),
                                            fmt(ratios[target], "%.2f"),
                                            outside_sweep(sweeps, hits, target)))
    print("  (QPS ratio: higher is better)")
    return ratios


def outside_sweep(sweeps, hits, target):
    """Why a target recall has no interpolated QPS, or "" if both have one."""
    notes = []
    for system, hit in hits.items():
        recalls = [r for _, r, _ in sweeps[system]]
        if hit is None and recalls:
            notes.append("%s %s: ef %d-%d give recall %.4f-%.4f" % (
                system, "starts above it" if min(recalls) > target else "never reaches it",
                sweeps[system][0][0], sweeps[system][-1][0], min(recalls), max(recalls)))
    return "   (" + "; ".join(notes) + ")" if notes else ""


SIDE_FIGURES = (  # key, label, field, scale, format
    ("save", "save seconds", "save", 1.0, "%.3f"),
    ("load", "load seconds", "load", 1.0, "%.3f"),
    ("peak", "peak build memory MB", "peak_kb", 1 / 1024, "%.1f"),
    ("file", "index file MB", "file_bytes", 1 / MB, "%.1f"),
)


def report_side(fig):
    """Prints save, load, memory and size; returns their ratios ours/hnswlib."""
    print("Save, load and memory (hnswlib at efc %d)" % OUR_EFC)
    print("  %-22s %10s %10s %14s" % ("", "ours", "hnswlib", "ours/hnswlib"))
    ratios = {}
    for key, label, field, scale, form in SIDE_FIGURES:
        o, h = (fig.median(s, field) for s in ("ours", "hnswlib"))
        o, h = o and o * scale, h and h * scale
        ratios[key] = ratio(o, h)
        print("  %-22s %10s %10s %14s" % (label, fmt(o, form), fmt(h, form),
                                          fmt(ratios[key], "%.2f")))
    print("  (lower is better)")
    return ratios


def report_compression(fig, args):
    """Prints our builds at each --compression-levels level against the
    default build and hnswlib; returns {level: save ratio ours/hnswlib}."""
    print("Compression levels (ours with --compression-level L; hnswlib at efc %d)" % OUR_EFC)
    print("  %-7s %8s %8s %8s %8s %15s %12s %14s" % (
        "level", "wall s", "save s", "load s", "file MB", "recall@10 ef%d" % RECALL_EF,
        "wall/default", "save/hnswlib"))
    hnsw_save, default_wall = fig.median("hnswlib", "save"), fig.median("ours", "wall")
    ratios = {}
    for level in args.compression_levels:
        system = "ours c%d" % level
        size = fig.median(system, "file_bytes")
        save = fig.median(system, "save")
        ratios[level] = ratio(save, hnsw_save)
        print("  %-7d %8s %8s %8s %8s %15s %12s %14s" % (
            level, fmt(fig.median(system, "wall"), "%.2f"), fmt(save, "%.3f"),
            fmt(fig.median(system, "load"), "%.3f"), fmt(size and size / MB, "%.1f"),
            fmt(fig.median(system, "recall", ef=RECALL_EF), "%.4f"),
            fmt(ratio(fig.median(system, "wall"), default_wall), "%.2f"),
            fmt(ratios[level], "%.2f")))
    return ratios


def report_set(fig, s, args):
    print()
    print("== %s, %d queries, %s, M %d, builds on %d threads, median of %d ==" % (
        s.describe(), s.queries, s.metric, M, args.threads, args.repeat))
    print()
    build, note = report_builds(fig, args)
    print()
    qps = report_queries(fig)
    print()
    side = report_side(fig)
    levels = {}
    if args.compression_levels:
        print()
        levels = report_compression(fig, args)
    return dict(build=build, note=note, qps=qps, levels=levels, **side)


def report_summary(summaries, args):
    print()
    print("== Summary: ours/hnswlib, median of %d%s ==" % (
        args.repeat, ", ours with " + args.extra_ours if args.extra_ours else ""))
    head = ["build time", *("QPS@%.2f" % t for t in TARGETS)] + [k for k, *_ in SIDE_FIGURES]
    head += ["save c%d" % level for level in args.compression_levels]
    print("  %-40s" % "set" + "".join("%11s" % h for h in head))
    for name, s in summaries:
        cells = [fmt(s["build"], "%.2f") + (s["note"] or " ")]
        cells += [fmt(s["qps"][t], "%.2f") + " " for t in TARGETS]
        cells += [fmt(s[k], "%.2f") + " " for k, *_ in SIDE_FIGURES]
        cells += [fmt(s["levels"][level], "%.2f") + " " for level in args.compression_levels]
        print("  %-40s" % name + "".join("%11s" % c for c in cells))
    print("  build time at equal recall@10 (ef %d): < 1 means ours builds faster." % RECALL_EF)
    print("  QPS on one thread at equal recall@10: > 1 means ours answers faster.")
    print("  save and load seconds, peak build memory, file size (hnswlib at efc %d): < 1 means "
          "ours is smaller." % OUR_EFC)
    if args.compression_levels:
        print("  save cL: save seconds of ours with --compression-level L / hnswlib's.")
    if any(s["note"] for _, s in summaries):
        print("  * our recall lies outside hnswlib's swept range: ratio to the nearest point (the "
              "set's table says which side).")


def main(argv):
    args = parse_args(argv)
    if args.report:
        records = [json.loads(line) for line in Path(args.report).read_text().splitlines()
                   if line.strip()]
        found = {r["set"] for r in records}
        sets = [s for s in args.sets if s.name in found]
        summaries = [(s.name, report_set(Figures(records, s.name), s, args)) for s in sets]
        report_summary(summaries, args)
        plot_curves(args.report, args)
        return
    work = Path(args.work)
    (work / "bin").mkdir(parents=True, exist_ok=True)
    quarvo = find_quarvo(args)
    bench = Bench(args, quarvo, work / "bin")
    commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    built_here = commit and REPO in quarvo.parents
    load_before = os.getloadavg()[0]
    started = time.time()
    if not args.sets:
        sys.exit("no data sets")
    sets = [bench.measure_set(s) for s in args.sets]
    print("quarvo-bulk %s%s against hnswlib; load average %.1f at the start, %.1f at the end; "
          "%.0f s" % (quarvo, " (checkout at %s)" % commit if built_here else "", load_before,
                      os.getloadavg()[0], time.time() - started))
    summaries = [(s.name, report_set(Figures(bench.records, s.name), s, args)) for s in sets]
    report_summary(summaries, args)
    print()
    print("raw figures of every run: %s" % bench.results)
    plot_curves(bench.results, args)


def plot_curves(results, args):
    """With --plot, one picture per set of the figures in `results`."""
    if args.plot:
        subprocess.run(["/usr/bin/python3", str(REPO / "python/quarvo/plot.py"), "--equal-recall",
                        str(results), "-o", args.plot], check=True)


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/env python3
"""Steps of bench/make_real_sets.sh: a text corpus from Debian's documentation
packages, and benchmark sets (base rows, held-out queries, exact neighbours)
from vectors that fastText computed on it.

  real_sets.py corpus OUT.txt
      One paragraph a line, lower-case tokens separated by spaces, each
      distinct paragraph once, from the files of the packages in CORPUS below
      (their file lists come from dpkg -L).
  real_sets.py paragraphs CORPUS.txt OUT.txt --count N [--min-tokens 5]
      N distinct paragraphs of at least --min-tokens tokens, drawn with a fixed
      seed, one a line (the input of fasttext print-sentence-vectors).
  real_sets.py speech PARAGRAPHS.txt OUT.txt --rows N
      Speech features, one row a line: espeak-ng reads the first 150
      characters of paragraphs in an order drawn with a fixed seed aloud (a fixed cycle of English voices,
      speeds and pitches); each row is 4
      consecutive frames (10 ms apart, 23 ms Hann windows at 22,050 Hz) of
      32 log-mel energies in dB, 128 values; windows start every second
      frame; windows with a near-silent frame are left out. Stops after N rows.
  real_sets.py set VECTORS OUTDIR --metric cosine|euclidean [--words] [--max-rows N]
                   [--queries 1000] [--neighbours 100] [--source TEXT]
      VECTORS is fastText's text output: a .vec file (--words: a header line,
      then "word x1 ... xD") or print-sentence-vectors output ("x1 ... xD").
      Drops zero rows and duplicate rows (for cosine, rows equal after scaling
      to unit length), shuffles with a fixed seed, holds out --queries rows as
      queries and keeps at most --max-rows of the rest as the base. Writes
      base.npy (float32), queries.npy (float32), truth.npy (int64, the
      --neighbours nearest base rows of each query under the metric, nearest
      first, computed exactly in blocks), labels.txt (with --words: the word
      of each base row) and meta.json.

Python 3 with numpy (Debian's python3-numpy).
"""
import argparse
import gzip
import json
import re
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

SEED = 20  # every draw below uses this seed

# Package -> regular expression of the files of `dpkg -L PACKAGE` that go
# into the corpus. Rendered copies of the same text (HTML, the Sphinx
# "_sources" of linux-doc, Perl's man pages made from its .pod files) are left
# out so that no text counts twice.
CORPUS = {
    "linux-doc-6.1": r"/Documentation/.*(\.rst|\.txt|/[^./]+)\.gz$",
    "python3.11-doc": r"/html/_sources/.*\.rst\.txt$",
    "perl-doc": r"/pod/[^/]+\.pod$",
    "manpages": r"/man/man\d/[^/]+\.gz$",
    "manpages-dev": r"/man/man\d/[^/]+\.gz$",
}
TOKEN = re.compile(r"[a-z_][a-z0-9_]*(?:['-][a-z0-9_]+)*")
ROFF_FONT = re.compile(r"\\f(?:\[[^\]]*\]|\(..|.)|\\\(..|\\\*\(..|\\\*.|\\[&|^%]")
ROFF_REQUEST = re.compile(r"^\.\s*[A-Za-z]+\s?", re.M)
ROFF_COMMENT = re.compile(r"^\.?\s*\\\".*$", re.M)
POD_MARKUP = re.compile(r"\b[A-Z]<+|^=\w+", re.M)
RST_MARKUP = re.compile(r"^\s*(?:\.\. [a-z-]+::.*|[-=~^\"'`#*+]{3,})\s*$", re.M)


def log(message):
    print(message, file=sys.stderr, flush=True)


def package_files(package, pattern):
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if listing.returncode != 0:
        sys.exit("package %s is not installed (bench/make_real_sets.sh installs it)" % package)
    wanted = re.compile(pattern)
    return sorted(p for p in listing.stdout.splitlines() if wanted.search(p) and Path(p).is_file())


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as f:
        text = f.read()
    if re.search(r"/man/man\d/", path):
        text = ROFF_FONT.sub(" ", ROFF_COMMENT.sub("", text))
        text = ROFF_REQUEST.sub("", text).replace("\\-", "-").replace("\\e", "\\")
    elif path.endswith(".pod"):
        text = POD_MARKUP.sub(" ", text)
    else:
        text = RST_MARKUP.sub("", text)
    return text


def paragraphs(text):
    """Blocks of text between blank lines, as token lists."""
    for block in re.split(r"\n\s*\n", text):
        tokens = TOKEN.findall(block.lower())
        if tokens:
            yield tokens


def make_corpus(out_path):
    seen, written, tokens = set(), 0, 0
    with open(out_path, "w") as out:
        for package, pattern in CORPUS.items():
            files = package_files(package, pattern)
            before = tokens
            for path in files:
                for para in paragraphs(read_text(path)):
                    line = " ".join(para)
                    key = hash(line)
                    if key in seen:
                        continue
                    seen.add(key)
                    out.write(line + "\n")
                    written += 1
                    tokens += len(para)
            log("  %-16s %5d files, %9d tokens" % (package, len(files), tokens - before))
    log("corpus %s: %d distinct paragraphs, %d tokens" % (out_path, written, tokens))


def sample_paragraphs(corpus, out_path, count, min_tokens):
    with open(corpus) as f:
        lines = [line for line in f if len(line.split()) >= min_tokens]
    if count > len(lines):
        sys.exit("only %d paragraphs of at least %d tokens, fewer than %d"
                 % (len(lines), min_tokens, count))
    rng = np.random.default_rng(SEED)
    chosen = sorted(rng.choice(len(lines), size=count, replace=False))
    with open(out_path, "w") as out:
        out.writelines(lines[i] for i in chosen)
    log("%s: %d of %d paragraphs with at least %d tokens" % (out_path, count, len(lines),
                                                             min_tokens))


VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbcwmd",
          "en-us+f2", "en-gb+f4", "en-us+m3", "en-gb-x-rp+f1")
RATE, FFT, HOP, BANDS, STACK, STRIDE = 22050, 512, 220, 32, 4, 2
SPOKEN = 150  # characters of a paragraph read aloud: many short utterances, many voices
SILENCE_DB = 60  # a frame more than this below the loudest of its paragraph is silent


def mel_filters():
    """BANDS triangular filters on the mel scale from 60 Hz to 8 kHz, over the
    FFT // 2 + 1 power bins."""
    mel = lambda f: 2595 * np.log10(1 + f / 700.0)
    edges = 700 * (10 ** (np.linspace(mel(60), mel(8000), BANDS + 2) / 2595) - 1)
    bins = np.fft.rfftfreq(FFT, 1.0 / RATE)
    filters = np.zeros((BANDS, len(bins)))
    for b in range(BANDS):
        lo, mid, hi = edges[b : b + 3]
        filters[b] = np.clip(np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)), 0, None)
    return filters


def speech_rows(samples, filters):
    """Rows of STACK log-mel frames of one utterance, silent windows left out."""
    if len(samples) < FFT + HOP * STACK:
        return np.empty((0, BANDS * STACK))
    count = 1 + (len(samples) - FFT) // HOP
    frames = np.lib.stride_tricks.sliding_window_view(samples, FFT)[::HOP][:count]
    power = np.abs(np.fft.rfft(frames * np.hanning(FFT), axis=1)) ** 2
    energy = 10 * np.log10(power @ filters.T + 1e-3)
    loud = energy.max(axis=1) > energy.max() - SILENCE_DB
    starts = [t for t in range(0, count - STACK + 1, STRIDE) if loud[t : t + STACK].all()]
    return np.stack([energy[t : t + STACK].ravel() for t in starts]) if starts else \
        np.empty((0, BANDS * STACK))


def make_speech(paragraphs_path, out_path, rows):
    filters, written = mel_filters(), 0
    with open(paragraphs_path) as f:
        texts = f.readlines()
    order = np.random.default_rng(SEED).permutation(len(texts))
    with open(out_path, "w") as out, tempfile.TemporaryDirectory() as tmp:
        wav = Path(tmp) / "p.wav"
        for i, text in enumerate(texts[j] for j in order):
            voice = VOICES[i % len(VOICES)]
            speed, pitch = 140 + (i * 7) % 60, 30 + (i * 13) % 40
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w",
                            str(wav), text[:SPOKEN].rsplit(" ", 1)[0]], check=True)
            with wave.open(str(wav)) as w:
                assert w.getframerate() == RATE and w.getsampwidth() == 2
                samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
            block = speech_rows(samples, filters)[: rows - written]
            np.savetxt(out, block, fmt="%.3f")
            written += len(block)
            if written >= rows:
                break
    if written < rows:
        sys.exit("only %d rows from %s" % (written, paragraphs_path))
    log("%s: %d rows of %d values from %d paragraphs" % (out_path, written, BANDS * STACK, i + 1))


def read_vectors(path, words):
    labels, rows = [], []
    with open(path, encoding="utf-8", errors="replace") as f:
        if words:
            next(f)  # "count dim"
        for line in f:
            parts = line.rstrip("\n").rstrip(" ").split(" ")
            if words:
                if parts[0] == "</s>":  # fastText's end-of-line token is no word
                    continue
                labels.append(parts[0])
                parts = parts[1:]
            rows.append(parts)
    dims = {len(r) for r in rows}
    if len(dims) != 1:
        sys.exit("%s: rows of different lengths %s" % (path, sorted(dims)))
    return np.array(rows, dtype=np.float32), labels


def unit_rows(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def exact_neighbours(base, queries, metric, k, block=200):
    """The k nearest base rows of each query, nearest first (int64)."""
    if metric == "cosine":
        base, queries = unit_rows(base), unit_rows(queries)
    else:
        base_norms = np.einsum("ij,ij->i", base, base, dtype=np.float64)
    base64 = base.astype(np.float64)
    truth = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), block):
        q = queries[start : start + block].astype(np.float64)
        if metric == "cosine":
            dist = 1.0 - q @ base64.T
        else:  # squared distance; the query's own norm does not change the order
            dist = base_norms[None, :] - 2.0 * (q @ base64.T)
        part = np.argpartition(dist, k, axis=1)[:, :k]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1, kind="stable")
        truth[start : start + block] = np.take_along_axis(part, order, axis=1)
    return truth


def make_set(args):
    rows, labels = read_vectors(args.vectors, args.words)
    found = len(rows)
    norms = np.linalg.norm(rows, axis=1)
    keep = norms > 0
    rows, labels = rows[keep], [w for w, k in zip(labels, keep) if k] if labels else labels
    key = unit_rows(rows) if args.metric == "cosine" else rows
    _, first = np.unique(np.ascontiguousarray(key).view(np.dtype((np.void, key.shape[1] * 4))),
                         return_index=True)
    first.sort()
    rows = rows[first]
    labels = [labels[i] for i in first] if labels else labels
    log("%s: %d rows x %d, %d after dropping zero and duplicate rows"
        % (args.vectors, found, rows.shape[1], len(rows)))
    order = np.random.default_rng(SEED).permutation(len(rows))
    held, rest = order[: args.queries], order[args.queries :]
    if args.max_rows:
        rest = rest[: args.max_rows]
    rest = np.sort(rest)  # the base keeps the file's order (words: most frequent first)
    base, queries = rows[rest], rows[held]
    out = Path(args.outdir)
    out.mkdir(parents=True, exist_ok=True)
    np.save(out / "base.npy", np.ascontiguousarray(base))
    np.save(out / "queries.npy", np.ascontiguousarray(queries))
    log("exact %d nearest neighbours of %d queries in %d rows (%s)..."
        % (args.neighbours, len(queries), len(base), args.metric))
    np.save(out / "truth.npy", exact_neighbours(base, queries, args.metric, args.neighbours))
    if labels:
        (out / "labels.txt").write_text("".join(labels[i] + "\n" for i in rest))
    meta = {"n": int(len(base)), "dim": int(base.shape[1]), "queries": int(len(queries)),
            "metric": args.metric, "neighbours": args.neighbours, "source": args.source}
    (out / "meta.json").write_text(json.dumps(meta, indent=2) + "\n")
    log("%s: base %d x %d, %d queries, %s" % (out, len(base), base.shape[1], len(queries),
                                             args.metric))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                epilog="\n\n".join(__doc__.split("\n\n")[1:]),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="step", required=True)
    c = sub.add_parser("corpus")
    c.add_argument("out")
    s = sub.add_parser("paragraphs")
    s.add_argument("corpus")
    s.add_argument("out")
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--min-tokens", type=int, default=5)
    a = sub.add_parser("speech")
    a.add_argument("paragraphs")
    a.add_argument("out")
    a.add_argument("--rows", type=int, required=True)
    v = sub.add_parser("set")
    v.add_argument("vectors")
    v.add_argument("outdir")
    v.add_argument("--metric", choices=("cosine", "euclidean"), required=True)
    v.add_argument("--words", action="store_true")
    v.add_argument("--max-rows", type=int, default=0)
    v.add_argument("--queries", type=int, default=1000)
    v.add_argument("--neighbours", type=int, default=100)
    v.add_argument("--source", default="")
    args = p.parse_args(argv)
    if args.step == "corpus":
        make_corpus(args.out)
    elif args.step == "paragraphs":
        sample_paragraphs(args.corpus, args.out, args.count, args.min_tokens)
    elif args.step == "speech":
        make_speech(args.paragraphs, args.out, args.rows)
    else:
        make_set(args)


if __name__ == "__main__":
    main(sys.argv[1:])

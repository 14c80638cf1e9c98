#!/usr/bin/env python3
"""Writes a reproducible set of float32 vectors for trying quarvo-bulk.

The vectors are drawn around a few random centres (so nearest-neighbour queries
have structure), from a fixed seed: the same arguments always give the same
bytes. Needs only the Python standard library.

    generate_vectors.py OUTPUT --count N --dim D [--seed S] [--format npy|raw]
                        [--query-row R --query-out FILE] [--ids-out FILE]
                        [--queries Q --queries-out FILE]

OUTPUT is a NumPy NPY file (float32, C order, shape (N, D)) or, with
--format raw, headerless little-endian float32. --query-out writes row R as a
single-vector raw float32 query file; --ids-out writes N little-endian uint64
IDs (1000000 + row). --queries-out writes Q further vectors drawn like the
others but not among them (held-out queries for `bench`) as an NPY file; the
N vectors are the same bytes with or without it.
"""
import argparse
import array
import random
import struct
import sys


def npy_header(count, dim):
    text = "{'descr': '<f4', 'fortran_order': False, 'shape': (%d, %d), }" % (count, dim)
    # Magic, version 1.0, header length; the header is padded with blanks so
    # that the data starts on a 64-byte boundary, and ends with a line feed.
    prefix = 10
    padding = 64 - (prefix + len(text) + 1) % 64
    text = text + " " * (padding % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("latin1")


def generate(count, dim, seed):
    rng = random.Random(seed)
    centres = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(max(1, min(16, count)))]
    values = array.array("f")
    for _ in range(count):
        centre = centres[rng.randrange(len(centres))]
        values.extend(c + rng.gauss(0.0, 0.3) for c in centre)
    if sys.byteorder != "little":
        values.byteswap()
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--dim", type=int, required=True)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--format", choices=["npy", "raw"], default="npy")
    parser.add_argument("--query-row", type=int, default=0)
    parser.add_argument("--query-out")
    parser.add_argument("--ids-out")
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--queries-out")
    args = parser.parse_args()
    if args.count < 0 or args.dim <= 0:
        parser.error("--count must be >= 0 and --dim > 0")
    if args.queries < 0:
        parser.error("--queries must be >= 0")

    held_out = args.queries if args.queries_out else 0
    values = generate(args.count + held_out, args.dim, args.seed)
    queries = values[args.count * args.dim:]
    del values[args.count * args.dim:]
    with open(args.output, "wb") as out:
        if args.format == "npy":
            out.write(npy_header(args.count, args.dim))
        out.write(values.tobytes())

    if args.query_out:
        if not 0 <= args.query_row < args.count:
            parser.error("--query-row must name an existing row")
        start = args.query_row * args.dim
        with open(args.query_out, "wb") as out:
            out.write(values[start:start + args.dim].tobytes())

    if args.queries_out:
        with open(args.queries_out, "wb") as out:
            out.write(npy_header(held_out, args.dim))
            out.write(queries.tobytes())

    if args.ids_out:
        with open(args.ids_out, "wb") as out:
            out.write(struct.pack("<%dQ" % args.count, *(1000000 + i for i in range(args.count))))


if __name__ == "__main__":
    main()

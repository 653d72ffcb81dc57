#!/usr/bin/env python3
"""Times the write reference's two ways of keeping writes in flight past the
page cache, threads and io_uring, for several counts in flight and block sizes
(by hand; see bench/README.md).

Every run writes the same bytes with O_DIRECT and ends with fdatasync, which
the time includes; before it the previous file is removed and the file system
synced. In each round every configuration runs once in each mode, the mode
that goes first alternating from round to round, so that a drift of the
disk's speed reaches both alike. Prints, per configuration, the medians of
both modes, their range, and the median of the pairwise ratios uring/threads.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

GIB = 1 << 30


def fail(message):
    print("write_modes: " + message, file=sys.stderr)
    sys.exit(2)


def parse_list(text, name):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        fail("--%s takes numbers separated by commas" % name)
    if not values or any(v < 1 for v in values):
        fail("--%s takes numbers of at least 1" % name)
    return values


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_run(program, path, size, mode, inflight, block, reserve):
    if os.path.exists(path):
        os.remove(path)
    os.sync()
    args = [program, path, str(size), "--direct", "--fdatasync", "--inflight", str(inflight),
            "--chunk", str(block)]
    if mode == "uring":
        args.append("--uring")
    if reserve:
        args.append("--reserve")
    start = time.monotonic()
    result = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if result.returncode != 0:
        fail("%s failed: %s" % (" ".join(args), result.stderr.strip()))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, help="a directory on the disk to measure")
    parser.add_argument("--build", default="build")
    parser.add_argument("--gib", type=int, default=8, help="bytes per run, GiB (default 8)")
    parser.add_argument("--runs", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--inflight", default="1,2,4")
    parser.add_argument("--blocks", default="8,16,64", help="MiB per write")
    parser.add_argument("--no-reserve", action="store_true",
                        help="let the writes extend the file instead of allocating it first")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    program = os.path.join(options.build, "bench", "quiltra-write-reference")
    if not os.access(program, os.X_OK):
        fail("%s not found: build the tree first" % program)
    if options.runs < 1 or options.gib < 1:
        fail("--runs and --gib must be at least 1")
    inflights = parse_list(options.inflight, "inflight")
    blocks = parse_list(options.blocks, "blocks")
    size = options.gib * GIB
    vfs = os.statvfs(options.out)
    if vfs.f_bavail * vfs.f_frsize < size + 4 * GIB:
        fail("%s has less than %d GiB free" % (options.out, options.gib + 4))
    path = os.path.join(options.out, "quiltra-write-modes.out")
    reserve = not options.no_reserve
    configs = [(n, b) for n in inflights for b in blocks]
    times = {(n, b, m): [] for n, b in configs for m in ("threads", "uring")}
    print("%d GiB per run, %s, %d rounds; load %s" %
          (options.gib, "reserved" if reserve else "extending", options.runs, load()))
    try:
        for round_index in range(options.runs):
            modes = ("threads", "uring") if round_index % 2 == 0 else ("uring", "threads")
            for n, b in configs:
                for mode in modes:
                    seconds = one_run(program, path, size, mode, n, b, reserve)
                    times[(n, b, mode)].append(seconds)
                    if options.verbose:
                        print("  round %d %-7s %d in flight %3d MiB %7.2f s" %
                              (round_index + 1, mode, n, b, seconds), flush=True)
            print("round %d done; load %s" % (round_index + 1, load()), flush=True)
    finally:
        if os.path.exists(path):
            os.remove(path)
    print()
    print("| in flight | block MiB | threads s (min to max) | io_uring s (min to max) | "
          "GB/s threads / uring | ratio uring/threads (min to max) |")
    print("|---|---|---|---|---|---|")
    for n, b in configs:
        t = times[(n, b, "threads")]
        u = times[(n, b, "uring")]
        ratios = [y / x for x, y in zip(t, u)]
        mt, mu = statistics.median(t), statistics.median(u)
        print("| %d | %d | %.2f (%.2f to %.2f) | %.2f (%.2f to %.2f) | %.2f / %.2f | "
              "%.3f (%.3f to %.3f) |" %
              (n, b, mt, min(t), max(t), mu, min(u), max(u), size / mt / 1e9, size / mu / 1e9,
               statistics.median(ratios), min(ratios), max(ratios)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

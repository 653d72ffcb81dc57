#!/usr/bin/env python3
"""A stack made in parts on this one machine against one process.

usage: bench/parts_bench.py [--build DIR] [--data DIR] [--parts N] [--pages P]

Generates the HUGE workload of run_bench.py (5 x 4 tiles of 2048 x 2048,
240 pages, overlap 10, 4 distinct tiles linked under 20 names: a 34 GB stack)
unless it is there, then times, alternately, `quiltra OUTPUT TILES` and
`quiltra --plan N`, the N parts run together by GNU parallel (part K under
`taskset -c K mod CPUs`, as Slurm's --cpus-per-task=1 gives it) and
`quiltra --finish`, and checks that the two stacks are the same bytes (by
digest: only one stack is on the disk at a time). With too little room for the stack the
page count is lowered to what fits, and said so.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

GRID, TILE, OVERLAP, DISTINCT = (5, 4), (2048, 2048), 10, 4


def stack_bytes(pages):
    w = TILE[0] + (100 - OVERLAP) * TILE[0] // 100 * (GRID[0] - 1)
    h = TILE[1] + (100 - OVERLAP) * TILE[1] // 100 * (GRID[1] - 1)
    return w * h * 2 * pages


def timed(command, **kw):
    began = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - began


def digest(path):
    # Only one stack fits the disk at a time: the two are compared by digest.
    h = hashlib.md5()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            h.update(chunk)
    return h.hexdigest()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"))
    parser.add_argument("--data", default="/tmp/quiltra-bench-data")
    parser.add_argument("--parts", type=int, default=8)
    parser.add_argument("--pages", type=int, default=240)
    parser.add_argument("--runs", type=int, default=1, help="timed pairs")
    options = parser.parse_args()
    quiltra = os.path.join(options.build, "quiltra")
    montage = os.path.join(options.build, "tools", "quiltra-montage")
    os.makedirs(options.data, exist_ok=True)

    pages = options.pages
    tiles = os.path.join(options.data, f"PARTS-{pages}")
    free = shutil.disk_usage(options.data).free
    tile_bytes = DISTINCT * TILE[0] * TILE[1] * 2
    need = lambda p: stack_bytes(p) + (0 if os.path.isdir(tiles) else tile_bytes * p) + (4 << 30)
    while pages > options.parts and need(pages) > free:
        pages -= 8
        tiles = os.path.join(options.data, f"PARTS-{pages}")
    if pages != options.pages:
        print(f"note: {free / 1e9:.0f} GB free: {pages} pages instead of {options.pages}")
    if not os.path.isdir(tiles):
        print(f"generating {tiles} ...", flush=True)
        subprocess.run([montage, tiles, "--grid", *map(str, GRID), "--tile", *map(str, TILE),
                        "--pages", str(pages), "--overlap", str(OVERLAP), "--distinct",
                        str(DISTINCT)], check=True, stdout=subprocess.DEVNULL)
    size = stack_bytes(pages)
    one = os.path.join(options.data, "one.tif")
    many = os.path.join(options.data, "many.tif")
    cpus = len(os.sched_getaffinity(0))
    parts = [str(k) for k in range(options.parts)]
    print(f"stack: {size / 1e9:.1f} GB, {pages} pages; {options.parts} parts; {cpus} CPUs",
          flush=True)
    singles, splits = [], []
    for run in range(options.runs):
        t_one = timed([quiltra, "-q", one, tiles], stderr=subprocess.DEVNULL)
        singles.append(t_one)
        print(f"run {run + 1}: one process {t_one:.1f} s", flush=True)
        one_digest = digest(one)
        os.unlink(one)
        plan = timed([quiltra, "-q", "--plan", str(options.parts), many, tiles])
        work = timed(["parallel", "-j", str(options.parts), "taskset", "-c", f"{{= $_ = $_ % {cpus} =}}",
                      quiltra, "-q", "--part", "{}", many, ":::", *parts])
        finish = timed([quiltra, "--finish", many], stderr=subprocess.DEVNULL)
        total = plan + work + finish
        splits.append(total)
        ok = digest(many) == one_digest
        os.unlink(many)
        print(f"run {run + 1}: one process {t_one:.1f} s ({size / t_one / 1e9:.2f} GB/s); "
              f"parts: plan {plan:.1f} s, {options.parts} parts {work:.1f} s "
              f"({size / work / 1e9:.2f} GB/s together), finish {finish:.1f} s, "
              f"total {total:.1f} s = {total / t_one:.2f} x; same bytes: {ok}", flush=True)
        if not ok:
            return 1
    singles.sort()
    splits.sort()
    ratio = splits[len(splits) // 2] / singles[len(singles) // 2]
    print(f"median: parts / one process = {ratio:.2f} (limit 1.15): "
          f"{'ok' if ratio <= 1.15 else 'SLOWER'}")
    return 0 if ratio <= 1.15 else 1


if __name__ == "__main__":
    sys.exit(main())

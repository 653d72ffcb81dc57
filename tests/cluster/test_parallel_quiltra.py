"""The real quiltra under the GNU parallel driver (scripts/parallel).

usage: test_parallel_quiltra.py --scripts DIR --quiltra BIN --montage BIN

  bytes      an uncompressed and an LZW montage, 8 parts 4 at a time: the
             very bytes of a one-process run, over a previous OUTPUT
  killed     part 2 killed by SIGKILL in the middle: no finish, OUTPUT
             untouched; the command printed for the rest gives the same bytes
  missing    part 7 never ran: the finish refuses, names it, OUTPUT untouched
  changed    a tile changed after the plan: the parts refuse, no finish
  damage     damage in one part's pages: status 5 with the lines
  zarr       an OME-Zarr store with a pyramid and zstd, part 2 killed in the
             middle and the rest run with -r -v: the one-process store, file
             for file
Exit status 0 when all passed, 1 when one failed, 77 without GNU parallel.
"""

import argparse
import os
import shlex
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from real_tool import (PARTS, ZARR_OPTIONS, ZARR_PLAN_ARGS, check, damage_page,  # noqa: E402
                       killing_wrapper, make_montage, plan_dir, read_bytes, reference, run,
                       store_tree)
from standin import SKIP, read_text  # noqa: E402


def driver(tools):
    return os.path.join(tools.scripts, "parallel", "quiltra-parallel.sh")


def prepare(tools, work, compression="none"):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, compression)
    one = os.path.join(work, "one.tif")
    check(reference(tools.quiltra, one, tiles).returncode == 0, "the one-process run failed")
    output = os.path.join(work, "stack.tif")
    with open(output, "w", encoding="utf-8") as f:
        f.write("previous\n")
    return tiles, one, output


def case_bytes(tools, work):
    for compression in ("none", "lzw-predictor"):
        here = os.path.join(work, compression)
        os.mkdir(here)
        tiles, one, output = prepare(tools, here, compression)
        env = dict(os.environ, QUILTRA=tools.quiltra)
        done = run([driver(tools), "-j", "4", "-o", "-q", PARTS, output, tiles], env=env)
        check(done.returncode == 0, f"exited {done.returncode}:\n{done.stdout}{done.stderr}")
        check(read_bytes(output) == read_bytes(one), f"{compression}: not the one-process bytes")
        check(not os.path.exists(plan_dir(output)), "the plan was left behind")


def case_killed(tools, work):
    tiles, one, output = prepare(tools, work)
    env = dict(os.environ, QUILTRA=killing_wrapper(work, tools.quiltra, [2]))
    done = run([driver(tools), "-j", "4", PARTS, output, tiles], env=env)
    check(done.returncode == 1 and "parts failed: 2;" in done.stderr,
          f"a killed part gave {done.returncode}:\n{done.stderr}")
    check(read_text(output) == "previous\n", "OUTPUT changed though part 2 was killed")
    retry = done.stderr.rsplit("run the rest with: ", 1)[-1].strip()
    done = run(shlex.split(retry), env=env)
    check(done.returncode == 0, f"{retry} exited {done.returncode}:\n{done.stderr}")
    check(read_bytes(output) == read_bytes(one), "the retried stack is not the one-process bytes")


def case_missing(tools, work):
    tiles, _, output = prepare(tools, work)
    check(run([tools.quiltra, "-q", "--plan", PARTS, output, tiles]).returncode == 0, "no plan")
    done = run(["parallel", tools.quiltra, "-q", "--part", "{}", output, ":::",
                *map(str, range(PARTS - 1))])
    check(done.returncode == 0, f"the parts failed: {done.stderr}")
    done = run([tools.quiltra, "--finish", output])
    check(done.returncode == 4 and "parts not done: 7 (of 0 to 7)" in done.stderr,
          f"the finish gave {done.returncode}: {done.stderr}")
    check(read_text(output) == "previous\n", "OUTPUT changed though part 7 never ran")


def case_changed(tools, work):
    tiles, _, output = prepare(tools, work)
    check(run([tools.quiltra, "-q", "--plan", PARTS, output, tiles]).returncode == 0, "no plan")
    tile = os.path.join(tiles, "tile_0001.tif")
    time.sleep(0.01)
    os.utime(tile)
    done = run([driver(tools), "-r", PARTS, output], env=dict(os.environ, QUILTRA=tools.quiltra))
    check(done.returncode == 1 and f"{tile}: changed since the plan was made" in done.stderr,
          f"a changed tile gave {done.returncode}: {done.stderr}")
    check(read_text(output) == "previous\n", "OUTPUT changed from a changed tile")


def case_damage(tools, work):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, "none")
    damage_page(os.path.join(tiles, "tile_0004.tif"), 9)
    one = os.path.join(work, "one.tif")
    single = run([tools.quiltra, "-q", one, tiles])
    check(single.returncode == 5, f"the one-process run ended {single.returncode}")
    output = os.path.join(work, "stack.tif")
    done = run([driver(tools), "-o", "-q", PARTS, output, tiles],
               env=dict(os.environ, QUILTRA=tools.quiltra))
    check(done.returncode == 5, f"exited {done.returncode}: {done.stderr}")
    check(done.stderr.endswith(single.stderr), f"said {done.stderr!r}, not {single.stderr!r}")
    check(read_bytes(output) == read_bytes(one), "the damaged stack is not the one-process bytes")


def case_zarr(tools, work):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, "none")
    one = os.path.join(work, "one.zarr")
    check(run([tools.quiltra, "-q", *ZARR_OPTIONS, one, tiles]).returncode == 0,
          "the one-process store failed")
    output = os.path.join(work, "stack.zarr")
    env = dict(os.environ, QUILTRA=killing_wrapper(work, tools.quiltra, [2]))
    done = run([driver(tools), "-j", "4", *ZARR_PLAN_ARGS, PARTS, output, tiles], env=env)
    check(done.returncode == 1 and "parts failed: 2;" in done.stderr,
          f"a killed part gave {done.returncode}:\n{done.stderr}")
    check(not os.path.exists(output), "OUTPUT made though part 2 was killed")
    done = run([driver(tools), "-r", "-v", PARTS, output], env=env)
    check(done.returncode == 0, f"the rest exited {done.returncode}:\n{done.stderr}")
    check(store_tree(output) == store_tree(one), "the store is not the one-process store")
    check(not os.path.exists(plan_dir(output)), "the plan was left behind")


CASES = [("bytes", case_bytes), ("killed", case_killed), ("missing", case_missing),
         ("changed", case_changed), ("damage", case_damage), ("zarr", case_zarr)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scripts", required=True)
    parser.add_argument("--quiltra", required=True)
    parser.add_argument("--montage", required=True)
    tools = parser.parse_args()
    if shutil.which("parallel") is None:
        print("skipped: GNU parallel is not installed (scripts/install_deps.sh --test installs it)")
        return SKIP
    for name in ("scripts", "quiltra", "montage"):
        setattr(tools, name, os.path.abspath(getattr(tools, name)))
    failed = []
    for name, case in CASES:
        work = tempfile.mkdtemp(prefix=f"quiltra-parallel-real-{name}-")
        began = time.monotonic()
        try:
            case(tools, work)
            print(f"ok      {name} ({time.monotonic() - began:.1f} s)", flush=True)
            shutil.rmtree(work)
        except Exception:  # every failure is reported, the next case still runs
            failed.append(name)
            print(f"FAILED  {name}: kept {work}\n{traceback.format_exc()}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

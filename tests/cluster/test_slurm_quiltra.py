"""The real quiltra under the Slurm driver (scripts/slurm) on a single-node
cluster: plan, an array of 8 parts and the dependent finish.

usage: test_slurm_quiltra.py --scripts DIR --quiltra BIN --montage BIN

  bytes      an uncompressed and an LZW montage: the very bytes of a
             one-process run; a previous OUTPUT keeps its bytes until then
  killed     part 2 killed by SIGKILL in the middle: the finish is dropped,
             OUTPUT untouched; the array resubmitted gives the same bytes
  missing    part 7 never runs: the finish refuses, names it with the
             command to rerun it, and OUTPUT is untouched
  changed    a tile changed after the plan: every part refuses
  damage     damage in one part's pages: the finish ends with 5 and the lines
  zarr       an OME-Zarr store with a pyramid and zstd over an earlier one,
             the finish with --verify: the one-process store, file for file
Exit status 0 when all passed, 1 when one failed, 77 when no cluster can run.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from real_tool import (PARTS, ZARR_OPTIONS, ZARR_PLAN_ARGS, check, damage_page,  # noqa: E402
                       killing_wrapper, make_montage, plan_dir, read_bytes, reference, run,
                       store_tree)
from slurm_cluster import ClusterUnavailable, slurm_cluster  # noqa: E402
from standin import SKIP, read_text  # noqa: E402
from test_slurm_harness import job_state, job_states, submit, wait_until  # noqa: E402


def ended(cluster, job):
    return job_state(cluster, job) in ("COMPLETED", "FAILED", "CANCELLED")


def prepare(tools, work, compression="none"):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, compression)
    one = os.path.join(work, "one.tif")
    done = reference(tools.quiltra, one, tiles)
    return tiles, one, done


def case_bytes(cluster, tools, work):
    for compression in ("none", "lzw-predictor"):
        here = os.path.join(work, compression)
        os.mkdir(here)
        tiles, one, done = prepare(tools, here, compression)
        check(done.returncode == 0, f"the one-process run failed: {done.stderr}")
        output = os.path.join(here, "stack.tif")
        with open(output, "w", encoding="utf-8") as f:
            f.write("previous\n")
        env = dict(cluster.env, QUILTRA=tools.quiltra)
        # The finish held until the parts are seen done, so that OUTPUT can
        # be looked at between them.
        array, finish = submit(cluster, tools.scripts, here, env, "-a", "--hold", str(PARTS),
                               output, tiles)
        cluster.run("scontrol", "release", array)
        wait_until(cluster, lambda: job_states(cluster, array) ==
                   {k: "COMPLETED" for k in range(PARTS)}, "the parts to complete")
        check(read_text(output) == "previous\n", "OUTPUT changed before the finish")
        cluster.run("scontrol", "release", finish)
        wait_until(cluster, lambda: ended(cluster, finish), "the finish")
        check(job_state(cluster, finish) == "COMPLETED", f"the finish ended {job_state(cluster, finish)}")
        check(read_bytes(output) == read_bytes(one), f"{compression}: not the one-process bytes")
        check(not os.path.exists(plan_dir(output)), "the plan was left behind")


def case_killed(cluster, tools, work):
    tiles, one, _ = prepare(tools, work)
    output = os.path.join(work, "stack.tif")
    with open(output, "w", encoding="utf-8") as f:
        f.write("previous\n")
    env = dict(cluster.env, QUILTRA=killing_wrapper(work, tools.quiltra, [2]))
    array, finish = submit(cluster, tools.scripts, work, env, str(PARTS), output, tiles)
    wait_until(cluster, lambda: ended(cluster, finish), "the finish to be dropped")
    check(job_state(cluster, finish) == "CANCELLED", f"the finish ended {job_state(cluster, finish)}")
    check(job_states(cluster, array).get(2) == "FAILED", f"part 2: {job_states(cluster, array)}")
    check(read_text(output) == "previous\n", "OUTPUT changed though part 2 was killed")
    array, finish = submit(cluster, tools.scripts, work, env, "-r", str(PARTS), output)
    wait_until(cluster, lambda: ended(cluster, finish), "the resubmitted finish")
    check(job_state(cluster, finish) == "COMPLETED", f"the finish ended {job_state(cluster, finish)}")
    check(read_bytes(output) == read_bytes(one), "the retried stack is not the one-process bytes")


def case_missing(cluster, tools, work):
    tiles, _, _ = prepare(tools, work)
    output = os.path.join(work, "stack.tif")
    with open(output, "w", encoding="utf-8") as f:
        f.write("previous\n")
    env = dict(cluster.env, QUILTRA=tools.quiltra)
    _, finish = submit(cluster, tools.scripts, work, env, "-A", "--array=0-6", str(PARTS), output,
                       tiles)
    wait_until(cluster, lambda: ended(cluster, finish), "the finish")
    check(job_state(cluster, finish) == "FAILED", f"the finish ended {job_state(cluster, finish)}")
    text = read_text(os.path.join(work, f"quiltra-finish-{finish}.out"))
    check("parts not done: 7 (of 0 to 7)" in text and "sbatch --array=7 " in text,
          f"the finish did not name part 7: {text}")
    check(read_text(output) == "previous\n", "OUTPUT changed though part 7 never ran")
    check(os.path.exists(os.path.join(plan_dir(output), "staging")), "the plan was not kept")


def case_changed(cluster, tools, work):
    tiles, _, _ = prepare(tools, work)
    output = os.path.join(work, "stack.tif")
    done = run([tools.quiltra, "-q", "--plan", PARTS, output, tiles])
    check(done.returncode == 0, f"the plan failed: {done.stderr}")
    time.sleep(0.01)
    tile = os.path.join(tiles, "tile_0003.tif")
    os.utime(tile)
    env = dict(cluster.env, QUILTRA=tools.quiltra)
    array, finish = submit(cluster, tools.scripts, work, env, "-r", str(PARTS), output)
    wait_until(cluster, lambda: ended(cluster, finish), "the finish to be dropped")
    check(job_state(cluster, finish) == "CANCELLED", f"the finish ended {job_state(cluster, finish)}")
    text = read_text(os.path.join(work, f"quiltra-part-{array}_0.out"))
    check(f"{tile}: changed since the plan was made" in text, f"part 0 said: {text}")
    check(not os.path.exists(output), "OUTPUT was written from a changed tile")


def case_damage(cluster, tools, work):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, "none")
    damage_page(os.path.join(tiles, "tile_0004.tif"), 9)
    one = os.path.join(work, "one.tif")
    single = run([tools.quiltra, "-q", one, tiles])
    check(single.returncode == 5, f"the one-process run ended {single.returncode}")
    output = os.path.join(work, "stack.tif")
    env = dict(cluster.env, QUILTRA=tools.quiltra)
    array, finish = submit(cluster, tools.scripts, work, env, str(PARTS), output, tiles)
    wait_until(cluster, lambda: ended(cluster, finish), "the finish")
    check(job_states(cluster, array) == {k: "COMPLETED" for k in range(PARTS)},
          f"the parts ended {job_states(cluster, array)}")
    exit_code = cluster.run("scontrol", "-o", "show", "job", finish)
    check("ExitCode=5:0" in exit_code, f"the finish's status was not 5: {exit_code}")
    text = read_text(os.path.join(work, f"quiltra-finish-{finish}.out"))
    check(text == single.stderr, f"the finish said {text!r}, the one process {single.stderr!r}")
    check(read_bytes(output) == read_bytes(one), "the damaged stack is not the one-process bytes")


def case_zarr(cluster, tools, work):
    tiles = os.path.join(work, "tiles")
    make_montage(tools.montage, tiles, "none")
    one = os.path.join(work, "one.zarr")
    check(run([tools.quiltra, "-q", *ZARR_OPTIONS, one, tiles]).returncode == 0,
          "the one-process store failed")
    output = os.path.join(work, "stack.zarr")
    check(run([tools.quiltra, "-q", "--format", "ome-zarr", output, tiles]).returncode == 0,
          "the earlier store failed")
    earlier = store_tree(output)
    env = dict(cluster.env, QUILTRA=tools.quiltra)
    array, finish = submit(cluster, tools.scripts, work, env, "-a", "--hold", "-v",
                           *ZARR_PLAN_ARGS, str(PARTS), output, tiles)
    cluster.run("scontrol", "release", array)
    wait_until(cluster, lambda: job_states(cluster, array) ==
               {k: "COMPLETED" for k in range(PARTS)}, "the parts to complete")
    check(store_tree(output) == earlier, "OUTPUT changed before the finish")
    cluster.run("scontrol", "release", finish)
    wait_until(cluster, lambda: ended(cluster, finish), "the finish")
    check(job_state(cluster, finish) == "COMPLETED", f"the finish ended {job_state(cluster, finish)}")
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
    tools.scripts = os.path.abspath(tools.scripts)
    tools.quiltra = os.path.abspath(tools.quiltra)
    tools.montage = os.path.abspath(tools.montage)
    failed = []
    try:
        with slurm_cluster(cpus=PARTS) as cluster:
            for name, case in CASES:
                work = tempfile.mkdtemp(prefix=f"quiltra-slurm-real-{name}-")
                began = time.monotonic()
                try:
                    case(cluster, tools, work)
                    print(f"ok      {name} ({time.monotonic() - began:.1f} s)", flush=True)
                    shutil.rmtree(work)
                except Exception:  # every failure is reported, the next case still runs
                    failed.append(name)
                    print(f"FAILED  {name}: kept {work}\n{traceback.format_exc()}", flush=True)
                    for out in sorted(os.listdir(work)):
                        if out.endswith(".out"):
                            print(f"--- {out}:\n{read_text(os.path.join(work, out))}")
    except ClusterUnavailable as reason:
        print(f"skipped: no Slurm cluster can run here: {reason}")
        return SKIP
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

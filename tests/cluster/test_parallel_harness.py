"""The GNU parallel driver (scripts/parallel) on this machine, with a stand-in for quiltra.

usage: test_parallel_harness.py --scripts DIR

  whole      8 parts, 4 at a time, then the finish: the whole stack
  retried    a part fails: no finish, OUTPUT keeps its previous bytes, the
             plan stays, and the command printed for the rest runs just that
             part and the finish
  refused    a plan that fails runs no part and passes its status on
Exit status 0 when all passed, 1 when one failed, 77 (CTest's skip) without
GNU parallel.
"""

import argparse
import os
import shlex
import shutil
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import (SKIP, STANDIN, check, check_finished, plan_dir, read_log,  # noqa: E402
                     read_text, run_script, starts)

PARTS = 8


def driver(scripts):
    return os.path.join(scripts, "parallel", "quiltra-parallel.sh")


def case_whole(scripts, work, env):
    os.mkdir(os.path.join(work, "tiles"))
    done = run_script([driver(scripts), "-j", "4", str(PARTS), "stack.tif", "tiles"], env, work)
    check(done.returncode == 0, f"exited {done.returncode}:\n{done.stdout}{done.stderr}")
    check_finished(os.path.join(work, "stack.tif"), env["STANDIN_LOG"], PARTS, {})


def case_retried(scripts, work, env):
    os.mkdir(os.path.join(work, "tiles"))
    output = os.path.join(work, "stack.tif")
    with open(output, "w", encoding="utf-8") as f:
        f.write("previous\n")
    env = dict(env, STANDIN_FAIL_PART="3")
    done = run_script([driver(scripts), "-j", "4", str(PARTS), output, "tiles"], env, work)
    check(done.returncode == 1 and "parts failed: 3;" in done.stderr,
          f"a failed part gave status {done.returncode}:\n{done.stdout}{done.stderr}")
    check("finish" not in read_log(env["STANDIN_LOG"]), "the finish ran though a part failed")
    check(read_text(output) == "previous\n", "OUTPUT changed though a part failed")
    check(os.path.isdir(plan_dir(output)), "the plan is gone though a part failed")

    retry = done.stderr.rsplit("run the rest with: ", 1)[-1].strip()
    check(" -r " in retry, f"no command for the rest: {done.stderr}")
    done = run_script(shlex.split(retry), env, work)
    check(done.returncode == 0, f"{retry} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    check_finished(output, env["STANDIN_LOG"], PARTS, {3: 2})
    again = [line for line in read_log(env["STANDIN_LOG"]) if line.endswith(" already done")]
    check(len(again) == PARTS - 1, f"parts done before ran again: {again}")


def case_refused(scripts, work, env):
    done = run_script([driver(scripts), str(PARTS), "stack.tif", "no-such-dir"], env, work)
    check(done.returncode == 2 and "error on open input directory" in done.stdout,
          f"a refused plan gave status {done.returncode}:\n{done.stdout}{done.stderr}")
    check(not starts(read_log(env["STANDIN_LOG"])), "a part ran after a refused plan")


CASES = [("whole", case_whole), ("retried", case_retried), ("refused", case_refused)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scripts", required=True, help="the tree's scripts/ directory")
    options = parser.parse_args()
    if shutil.which("parallel") is None:
        print("skipped: GNU parallel is not installed (scripts/install_deps.sh --test installs it)")
        return SKIP
    scripts = os.path.abspath(options.scripts)
    failed = []
    for name, case in CASES:
        work = tempfile.mkdtemp(prefix=f"quiltra-parallel-{name}-")
        env = dict(os.environ, QUILTRA=STANDIN, STANDIN_LOG=os.path.join(work, "log"))
        try:
            case(scripts, work, env)
            print(f"ok      {name}", flush=True)
            shutil.rmtree(work)
        except Exception:  # every failure is reported, the next case still runs
            failed.append(name)
            print(f"FAILED  {name}: kept {work}\n{traceback.format_exc()}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

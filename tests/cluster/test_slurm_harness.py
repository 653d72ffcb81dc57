"""The Slurm driver (scripts/slurm) on a real single-node cluster, with a stand-in for quiltra.

usage: test_slurm_harness.py --scripts DIR

Starts munged, slurmctld and slurmd (slurm_cluster.py), then, through
quiltra-submit.sh, plans and submits an array of 8 parts and the dependent
finish:
  requeued   a part hangs; `scontrol requeue` of its task runs it again, and
             the finish, held until then, writes the whole stack
  killed     one part is killed by SIGKILL, another cancelled (scancel): the
             finish is dropped, OUTPUT keeps its previous bytes and the plan
             stays; quiltra-submit.sh -r resubmits the array, the parts done
             before exit at once, and the finish writes the whole stack
  refused    a plan that fails submits nothing and passes its status on
Exit status 0 when all passed, 1 when one failed, 77 (CTest's skip) when the
daemons cannot run here (the reason is printed).
"""

import argparse
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from slurm_cluster import ClusterUnavailable, slurm_cluster  # noqa: E402
from standin import (SKIP, STANDIN, Failure, check, check_finished, plan_dir,  # noqa: E402
                     read_log, read_text, run_script, starts)

PARTS = 8
WAIT = 30.0


def wait_until(cluster, predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    if not predicate():
        raise Failure(f"timed out after {timeout:.0f} s waiting for {what}\n"
                      f"{cluster.run('squeue', '-t', 'all', check=False)}")


def job_states(cluster, job):
    """The state of each task of an array job, or of a single job: {id: state}."""
    text = cluster.run("scontrol", "-o", "show", "job", job, check=False)
    states = {}
    for line in text.splitlines():
        task = re.search(r"ArrayTaskId=(\d+)", line)
        state = re.search(r"JobState=(\S+)", line)
        if state:
            states[int(task.group(1)) if task else None] = state.group(1)
    return states


def job_state(cluster, job):
    return job_states(cluster, job).get(None)


def submit(cluster, scripts, work, env, *args):
    done = run_script([os.path.join(scripts, "slurm", "quiltra-submit.sh"), *args], env, work)
    check(done.returncode == 0,
          f"quiltra-submit.sh {' '.join(args)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    array = re.search(r"parts: job (\d+)", done.stdout)
    finish = re.search(r"finish: job (\d+)", done.stdout)
    check(array and finish, f"quiltra-submit.sh did not name its jobs:\n{done.stdout}")
    return array.group(1), finish.group(1)


def hung_parts(cluster, log, parts, array):
    """Waits until every other part has ended and these hang, running."""
    def there():
        lines = read_log(log)
        ended = sum(1 for line in lines if line.endswith(" end"))
        states = job_states(cluster, array)
        return (ended == PARTS - len(parts)
                and all(os.path.exists(f"{log}.hang.{k}") and states.get(k) == "RUNNING"
                        for k in parts))
    wait_until(cluster, there, f"parts {parts} to hang with the other parts done")


def case_requeued(cluster, scripts, work):
    output = os.path.join(work, "stack.tif")
    log = os.path.join(work, "log")
    env = dict(cluster.env, QUILTRA=STANDIN, STANDIN_LOG=log, STANDIN_HANG_PARTS="5")
    os.mkdir(os.path.join(work, "tiles"))
    array, finish = submit(cluster, scripts, work, env, str(PARTS), "stack.tif", "tiles")
    hung_parts(cluster, log, [5], array)
    check(job_state(cluster, finish) == "PENDING" and not os.path.exists(output),
          f"the finish ran while part 5 was running: {job_state(cluster, finish)}")
    cluster.run("scontrol", "requeue", f"{array}_5")
    wait_until(cluster, lambda: job_state(cluster, finish) == "COMPLETED",
               "the finish to complete after the requeued part")
    states = job_states(cluster, array)
    check(states == {k: "COMPLETED" for k in range(PARTS)}, f"the array's tasks ended as {states}")
    check_finished(output, log, PARTS, {5: 2})


def case_killed(cluster, scripts, work):
    output = os.path.join(work, "stack.tif")
    log = os.path.join(work, "log")
    with open(output, "w", encoding="utf-8") as f:
        f.write("previous\n")
    env = dict(cluster.env, QUILTRA=STANDIN, STANDIN_LOG=log, STANDIN_HANG_PARTS="2 6")
    os.mkdir(os.path.join(work, "tiles"))
    array, finish = submit(cluster, scripts, work, env, str(PARTS), output, "tiles")
    hung_parts(cluster, log, [2, 6], array)
    # Part 2 as the kernel's OOM killer or a crash ends it; part 6 as a time
    # limit or a user does, through Slurm.
    os.kill(int(read_text(f"{log}.hang.2")), signal.SIGKILL)
    cluster.run("scancel", f"{array}_6")
    wait_until(cluster, lambda: job_state(cluster, finish) == "CANCELLED",
               "the finish to be dropped once parts 2 and 6 were stopped")
    states = job_states(cluster, array)
    check((states.get(2), states.get(6)) == ("FAILED", "CANCELLED"),
          f"the stopped parts 2 and 6 ended as {states.get(2)} and {states.get(6)}")
    check(read_text(output) == "previous\n", "OUTPUT changed though parts were stopped")
    check(os.path.isdir(plan_dir(output)), "the plan is gone though parts were stopped")

    array, finish = submit(cluster, scripts, work, env, "-r", str(PARTS), output)
    wait_until(cluster, lambda: job_state(cluster, finish) == "COMPLETED",
               "the finish of the resubmitted array to complete")
    check_finished(output, log, PARTS, {2: 2, 6: 2})
    lines = read_log(log)
    again = [int(line.split()[1]) for line in lines if line.endswith(" already done")]
    check(sorted(again) == [k for k in range(PARTS) if k not in (2, 6)],
          f"the resubmitted parts done before did not exit at once: {lines}")


def case_refused(cluster, scripts, work):
    before = cluster.run("squeue", "-h", "-t", "all", "-o", "%i")
    env = dict(cluster.env, QUILTRA=STANDIN, STANDIN_LOG=os.path.join(work, "log"))
    done = run_script([os.path.join(scripts, "slurm", "quiltra-submit.sh"), str(PARTS),
                       "stack.tif", "no-such-dir"], env, work)
    check(done.returncode == 2 and "error on open input directory" in done.stdout,
          f"a refused plan gave status {done.returncode}:\n{done.stdout}{done.stderr}")
    check("nothing submitted" in done.stderr, f"no word that nothing was submitted: {done.stderr}")
    after = cluster.run("squeue", "-h", "-t", "all", "-o", "%i")
    check(after == before, f"a refused plan submitted jobs:\n{after}")
    check(not starts(read_log(os.path.join(work, "log"))), "a part ran after a refused plan")


CASES = [("requeued", case_requeued), ("killed", case_killed), ("refused", case_refused)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scripts", required=True, help="the tree's scripts/ directory")
    options = parser.parse_args()
    scripts = os.path.abspath(options.scripts)

    failed = []
    try:
        with slurm_cluster(cpus=PARTS) as cluster:
            print(f"cluster up in {cluster.started_in:.2f} s", flush=True)
            for name, case in CASES:
                work = tempfile.mkdtemp(prefix=f"quiltra-slurm-{name}-")
                began = time.monotonic()
                try:
                    case(cluster, scripts, work)
                    print(f"ok      {name} ({time.monotonic() - began:.1f} s)", flush=True)
                    shutil.rmtree(work)
                except Exception:  # every failure is reported, the next case still runs
                    failed.append(name)
                    print(f"FAILED  {name}: kept {work}\n{traceback.format_exc()}", flush=True)
                    for job_output in sorted(os.listdir(work)):
                        if job_output.endswith(".out"):
                            print(f"--- {job_output}:\n{read_text(os.path.join(work, job_output))}")
                    print(f"--- slurmctld.log:\n{cluster.log('slurmctld')}")
                    print(f"--- slurmd.log:\n{cluster.log('slurmd')}")
    except ClusterUnavailable as reason:
        print(f"skipped: no Slurm cluster can run here: {reason}")
        return SKIP
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""What the driver tests share: the stand-in for quiltra and what its runs leave.

standin_quiltra.sh keeps the contract of quiltra's --plan, --part and
--finish on a toy stack of one line per part and logs every start and end,
so that a test can tell which parts ran, how often, and when the finish ran.
"""

import collections
import os
import subprocess

SKIP = 77
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_quiltra.sh")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def expected_stack(parts):
    return "".join(f"part {k} of {parts}\n" for k in range(parts))


def plan_dir(output):
    return os.path.join(os.path.dirname(output), "." + os.path.basename(output) + ".plan")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_log(path):
    return read_text(path).splitlines() if os.path.exists(path) else []


def starts(lines):
    """How often each part started its work (not counting 'already done')."""
    return collections.Counter(int(line.split()[1]) for line in lines if line.endswith(" start"))


def check_finished(output, log, parts, runs_of):
    """OUTPUT is the whole stack, the plan is gone, every part ran as often as
    runs_of says (default 1) and the finish ran once, after every part."""
    check(os.path.exists(output), f"{output} was not written")
    check(read_text(output) == expected_stack(parts),
          f"{output} holds {read_text(output)!r}, not the {parts} parts in order")
    check(not os.path.exists(plan_dir(output)), "the finish left the plan behind")
    lines = read_log(log)
    counted = starts(lines)
    for k in range(parts):
        check(counted[k] == runs_of.get(k, 1),
              f"part {k} started {counted[k]} times, not {runs_of.get(k, 1)}: {lines}")
    check(lines.count("finish") == 1 and lines[-1] == "finish",
          f"the finish did not run once, after every part: {lines}")


def run_script(args, env, cwd, timeout=60):
    done = subprocess.run([str(a) for a in args], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, check=False)
    return done

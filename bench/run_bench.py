#!/usr/bin/python3
"""Times quiltra against the floor program (quiltra-floor) on generated montages.

Each workload is generated once with quiltra-montage and kept under the data
directory. Every workload then runs one warm-up of both programs (page cache
warm), followed by --runs timed runs of each, taken in turn (tool, floor,
tool, floor, ...) so that a drift of the machine's speed affects both alike.
Outputs go to a RAM-backed file system (/dev/shm) when there is one and are
removed before every run, so no run pays for dropping the previous file.

Per workload it prints the median wall time of each, the median of the
pairwise ratios tool/floor, the tool's peak resident memory (the largest of
its runs, from the kernel's accounting of the finished child) and the stack's
bytes. Exit status 0 when every run succeeded; speed is reported, not judged.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20

# name, generator arguments, grid (x, y, overlap), tool/floor target.
WORKLOADS = {
    "W1": ("5 x 4 tiles of 2048 x 2048, 8 pages, overlap 10, uncompressed",
           ["--grid", "5", "4", "--tile", "2048", "2048", "--pages", "8", "--overlap", "10"],
           (5, 4, 10), 1.3),
    "W2": ("the W1 tiles, LZW with horizontal predictor",
           ["--grid", "5", "4", "--tile", "2048", "2048", "--pages", "8", "--overlap", "10",
            "--compression", "lzw-predictor"],
           (5, 4, 10), 1.05),
    "W3": ("20 x 20 tiles of 256 x 256, 4 pages, overlap 15, uncompressed",
           ["--grid", "20", "20", "--tile", "256", "256", "--pages", "4", "--overlap", "15"],
           (20, 20, 15), 1.3),
}
# Small enough for a smoke run of the benchmark itself: it checks that
# everything runs, not how fast.
QUICK = {
    "W1": ["--grid", "3", "2", "--tile", "256", "256", "--pages", "2", "--overlap", "10"],
    "W2": ["--grid", "3", "2", "--tile", "256", "256", "--pages", "2", "--overlap", "10",
           "--compression", "lzw-predictor"],
    "W3": ["--grid", "6", "6", "--tile", "64", "64", "--pages", "2", "--overlap", "15"],
}
QUICK_GRIDS = {"W1": (3, 2, 10), "W2": (3, 2, 10), "W3": (6, 6, 15)}
# Peak resident memory allowed above the stack itself.
RSS_MARGIN = 64 * MIB


def fail(message):
    print("run_bench: " + message, file=sys.stderr)
    sys.exit(1)


def find_program(build, relative):
    path = os.path.join(build, relative)
    if not os.access(path, os.X_OK):
        fail("%s not found: build the project first (cmake --build %s)" % (path, build))
    return path


def generate(montage, data_dir, name, args):
    """The workload's directory, generated unless it is there with these arguments."""
    directory = os.path.join(data_dir, name)
    stamp = os.path.join(directory, ".generated-with")
    wanted = " ".join(args) + "\n"
    try:
        with open(stamp) as f:
            if f.read() == wanted:
                return directory
    except OSError:
        pass
    shutil.rmtree(directory, ignore_errors=True)
    print("generating %s in %s ..." % (name, directory), flush=True)
    subprocess.run([montage, directory] + args, check=True, stdout=subprocess.DEVNULL)
    with open(stamp, "w") as f:
        f.write(wanted)
    return directory


def warm_page_cache(directory):
    for entry in sorted(os.listdir(directory)):
        with open(os.path.join(directory, entry), "rb") as f:
            while f.read(16 * MIB):
                pass


TIME = "/usr/bin/time"


def timed_run(command, output):
    """Wall seconds and peak resident bytes of one run of `command`.

    A child forked from this script would count the script's own memory in
    its peak (the kernel keeps the high-water mark across exec), so the
    command is started by /usr/bin/time, whose figure is the command's alone.
    Without it the peak includes the script's few MiB.
    """
    try:
        os.unlink(output)
    except FileNotFoundError:
        pass
    launcher = []
    report = None
    if os.access(TIME, os.X_OK):
        fd, report = tempfile.mkstemp(prefix="quiltra-bench-rss-")
        os.close(fd)
        launcher = [TIME, "-f", "%M", "-o", report]
    start = time.perf_counter()
    child = subprocess.Popen(launcher + command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        fail("%s exited with %d" % (" ".join(command), child.returncode))
    peak_kib = usage.ru_maxrss  # Linux reports KiB
    if report:
        with open(report) as f:
            peak_kib = int(f.read().split()[-1])
        os.unlink(report)
    return wall, peak_kib * 1024


def stack_bytes_of(floor_command):
    """The floor prints the stack's size; its first (warm-up) run gives it."""
    result = subprocess.run(floor_command, check=True, capture_output=True, text=True)
    for line in result.stdout.splitlines():
        if line.startswith("stack_bytes "):
            return int(line.split()[1])
    fail("the floor did not report the stack size")


def machine_notes(out_dir):
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "unknown"

    cpu = "unknown"
    for line in read("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return ("machine: %d cores (%s), kernel %s, transparent huge pages: %s, outputs in %s"
            % (os.cpu_count() or 0, cpu, platform.release(),
               read("/sys/kernel/mm/transparent_hugepage/enabled"), out_dir))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"),
                        help="build directory holding quiltra, tools/ and bench/ (default: build)")
    parser.add_argument("--tool", help="the quiltra binary to time (default: BUILD/quiltra)")
    parser.add_argument("--floor", help="the floor binary (default: BUILD/bench/quiltra-floor)")
    parser.add_argument("--data", default="/tmp/quiltra-bench-data",
                        help="where generated workloads are kept (default: %(default)s)")
    parser.add_argument("--out", help="directory for outputs (default: /dev/shm if present)")
    parser.add_argument("--runs", type=int, help="timed runs of each program (default 5, quick 2)")
    parser.add_argument("--workloads", default="W1,W2,W3", help="default: %(default)s")
    parser.add_argument("--verbose", action="store_true", help="print every timed run")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads: checks that the benchmark works, not speed")
    options = parser.parse_args()

    tool = options.tool or find_program(options.build, "quiltra")
    floor = options.floor or find_program(options.build, os.path.join("bench", "quiltra-floor"))
    montage = find_program(options.build, os.path.join("tools", "quiltra-montage"))
    runs = options.runs or (2 if options.quick else 5)
    if runs < 1:
        fail("--runs must be at least 1")
    data_dir = os.path.join(options.data, "quick") if options.quick else options.data
    os.makedirs(data_dir, exist_ok=True)
    out_base = options.out or ("/dev/shm" if os.path.isdir("/dev/shm") else data_dir)
    out_dir = tempfile.mkdtemp(prefix="quiltra-bench-", dir=out_base)

    names = [n.strip() for n in options.workloads.split(",") if n.strip()]
    for name in names:
        if name not in WORKLOADS:
            fail("unknown workload %s (known: %s)" % (name, ", ".join(WORKLOADS)))

    print(machine_notes(out_base))
    print("tool %s, floor %s, %d timed runs each after one warm-up%s"
          % (tool, floor, runs, ", quick sizes" if options.quick else ""))
    rows = []
    try:
        for name in names:
            title, args, grid, target = WORKLOADS[name]
            if options.quick:
                args, grid = QUICK[name], QUICK_GRIDS[name]
                title = "quick " + " ".join(args)
            directory = generate(montage, data_dir, name, args)
            warm_page_cache(directory)
            grid_args = [str(v) for v in grid]
            tool_out = os.path.join(out_dir, name + "-tool.tif")
            floor_out = os.path.join(out_dir, name + "-floor.tif")
            tool_command = [tool, tool_out, directory] + grid_args
            floor_command = [floor, floor_out, directory] + grid_args

            stack = stack_bytes_of(floor_command)
            timed_run(tool_command, tool_out)
            tool_walls, floor_walls, ratios, rss = [], [], [], []
            for _ in range(runs):
                tool_wall, tool_rss = timed_run(tool_command, tool_out)
                floor_wall, _ = timed_run(floor_command, floor_out)
                if os.path.getsize(tool_out) < stack:
                    fail("%s: the tool's output is shorter than the stack" % name)
                if options.verbose:
                    print("  run: tool %.3f s, floor %.3f s" % (tool_wall, floor_wall), flush=True)
                tool_walls.append(tool_wall)
                floor_walls.append(floor_wall)
                ratios.append(tool_wall / floor_wall)
                rss.append(tool_rss)
            for path in (tool_out, floor_out):
                os.unlink(path)
            row = {
                "name": name, "title": title, "tool": statistics.median(tool_walls),
                "floor": statistics.median(floor_walls), "ratio": statistics.median(ratios),
                "ratio_min": min(ratios), "ratio_max": max(ratios), "rss": max(rss),
                "stack": stack, "target": target,
            }
            rows.append(row)
            print("%s (%s)\n  tool %.3f s, floor %.3f s, ratio %.3f (min %.3f, max %.3f; target"
                  " %.2f), peak RSS %.1f MiB = stack %.1f MiB + %.1f MiB (allowed + %d MiB)"
                  % (name, title, row["tool"], row["floor"], row["ratio"], row["ratio_min"],
                     row["ratio_max"], target, row["rss"] / MIB, stack / MIB,
                     (row["rss"] - stack) / MIB, RSS_MARGIN // MIB), flush=True)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)

    print("\n| workload | tool median s | floor median s | ratio (target) | peak RSS MiB |"
          " stack bytes | RSS - stack MiB |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %.3f | %.3f | %.3f (%s %.2f) | %.1f | %d | %.1f |"
              % (r["name"], r["tool"], r["floor"], r["ratio"],
                 "<=" if r["ratio"] <= r["target"] else ">", r["target"], r["rss"] / MIB,
                 r["stack"], (r["rss"] - r["stack"]) / MIB))
    if options.quick:
        print("quick run: the benchmark works; these sizes say nothing about speed")


if __name__ == "__main__":
    main()

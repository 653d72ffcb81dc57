#!/usr/bin/python3
"""Times quiltra against the floor program (quiltra-floor) on generated montages.

Each workload is generated once with quiltra-montage and kept under the data
directory. Every workload then runs one warm-up of the tool and of the floor
(page cache warm), followed by --runs timed pairs: a tool run and, right after
it, a floor run of each decode the floor has for that input (whole strips, row
by row), of which the faster counts; a decode clearly slower in the warm-up is
left out. Pairs are taken in turn for every CPU count of --cpus (tool and
floor both limited with taskset), so a drift of the machine's speed affects
all alike. Outputs go to a RAM-backed file system (/dev/shm) when there is one
and are removed before every run, so no run pays for dropping the previous
file.

Per workload and CPU count it prints the median wall time of each, the
median of the pairwise ratios tool/floor beside its target, and the tool's
peak resident memory (the largest of its runs, from /usr/bin/time) beside
the limit. The HUGE workload (by hand only: a stack larger than memory) pairs
the tool with a plain sequential write of the stack's bytes instead.

Exit status 0 when every run succeeded; speed and memory are reported, not
judged.
"""

import argparse
import filecmp
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GB = 1000 ** 3

# Peak resident memory allowed to the tool on every workload.
RSS_LIMIT = 256 * MIB

W1_TILES = {"grid": (5, 4), "tile": (2048, 2048), "pages": 8, "overlap": 10}
# Quick sizes: small enough for a smoke run of the benchmark itself, which
# checks that everything runs, not how fast.
W1_QUICK = {"grid": (3, 2), "tile": (256, 256), "pages": 2, "overlap": 10}


def workload(title, geometry, encoding, target, quick, decodes=("strip", "scanline"),
             reference="floor", target_cpus=2, runs=3):
    return {"title": title, "geometry": geometry, "encoding": encoding, "target": target,
            "quick": quick, "decodes": decodes, "reference": reference,
            "target_cpus": target_cpus, "runs": runs}


# target: tool/floor, the median of pairwise ratios with target_cpus CPUs
# (None: with any); for HUGE tool/write. No target: reported all the same.
# decodes: the floor's decodes for the input (libtiff reads TIFF tiles a tile
# per call only). runs: timed pairs per CPU count unless --runs says; more on
# the workloads that take a second or less, whose ratios scatter most.
WORKLOADS = {
    "W1": workload("5 x 4 tiles of 2048 x 2048, 8 pages, overlap 10, uncompressed",
                   W1_TILES, [], 0.75, W1_QUICK, runs=5),
    "W2": workload("the W1 tiles, LZW with horizontal predictor, one strip per page",
                   W1_TILES, ["--compression", "lzw-predictor"], None, W1_QUICK),
    "W3": workload("20 x 20 tiles of 256 x 256, 4 pages, overlap 15, uncompressed",
                   {"grid": (20, 20), "tile": (256, 256), "pages": 4, "overlap": 15}, [], 0.80,
                   {"grid": (6, 6), "tile": (64, 64), "pages": 2, "overlap": 15}, runs=5),
    "W4": workload("the W1 tiles, LZW with predictor, libtiff's default strips (2 rows)",
                   W1_TILES, ["--compression", "lzw-predictor", "--rows-per-strip", "default"],
                   0.55, W1_QUICK),
    "W5": workload("the W1 tiles, LZW with predictor, TIFF tiles of 256 x 256",
                   W1_TILES, ["--compression", "lzw-predictor", "--tiled", "256"], 0.60,
                   {"grid": (3, 2), "tile": (320, 320), "pages": 2, "overlap": 10},
                   decodes=("tile",)),
    "W6": workload("the W1 tiles, deflate with predictor, 16-row strips",
                   W1_TILES, ["--compression", "deflate-predictor", "--rows-per-strip", "16"],
                   0.60, W1_QUICK),
    # 34 GB: larger than memory. Four distinct tiles of 2 GB each, hard-linked
    # under the twenty names, keep the input near 8 GB.
    "HUGE": workload("5 x 4 tiles of 2048 x 2048, 240 pages, overlap 10, uncompressed, "
                     "4 distinct tiles linked under 20 names",
                     {"grid": (5, 4), "tile": (2048, 2048), "pages": 240, "overlap": 10},
                     ["--distinct", "4"], 1.10, None, reference="write", target_cpus=None,
                     runs=1),
}
DEFAULT_WORKLOADS = "W1,W2,W3,W4,W5,W6"
# The floor's decodes whose decoding takes more than this times the fastest
# one's in the warm-up are not timed further.
DECODE_SLACK = 1.25
# HUGE's output goes to a disk; this much must be free there.
HUGE_FREE = 40 * GB

TIME = "/usr/bin/time"
QUICK_RUN = False


def fail(message):
    print("run_bench: " + message, file=sys.stderr)
    sys.exit(1)


def find_program(build, relative):
    path = os.path.join(build, relative)
    if not os.access(path, os.X_OK):
        fail("%s not found: build the project first (cmake --build %s)" % (path, build))
    return path


def generator_args(geometry, encoding):
    (x, y), (w, h) = geometry["grid"], geometry["tile"]
    return (["--grid", str(x), str(y), "--tile", str(w), str(h), "--pages",
             str(geometry["pages"]), "--overlap", str(geometry["overlap"])] + encoding)


def stack_bytes(geometry):
    """The stack's pixel bytes, sized as the stitcher sizes them."""
    (x, y), (w, h), overlap = geometry["grid"], geometry["tile"], geometry["overlap"]
    mosaic_width = w + (100 - overlap) * w // 100 * (x - 1)
    mosaic_height = h + (100 - overlap) * h // 100 * (y - 1)
    return mosaic_width * mosaic_height * 2 * geometry["pages"]


def input_bytes(geometry, encoding):
    """About what the generated input takes on disk (uncompressed, distinct tiles)."""
    (x, y), (w, h) = geometry["grid"], geometry["tile"]
    tiles = x * y
    if "--distinct" in encoding:
        tiles = min(tiles, int(encoding[encoding.index("--distinct") + 1]))
    return tiles * w * h * 2 * geometry["pages"]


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


def is_generated(data_dir, name, args):
    try:
        with open(os.path.join(data_dir, name, ".generated-with")) as f:
            return f.read() == " ".join(args) + "\n"
    except OSError:
        return False


def warm_page_cache(directory):
    seen = set()
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        info = os.stat(path)
        if (info.st_dev, info.st_ino) in seen:  # a hard link of a tile already read
            continue
        seen.add((info.st_dev, info.st_ino))
        with open(path, "rb") as f:
            while f.read(16 * MIB):
                pass


def filesystem_type(path):
    """The type of the file system holding path, from /proc/mounts ('' if unknown)."""
    path = os.path.realpath(path)
    best, kind = "", ""
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                mount = fields[1].replace("\\040", " ")
                inside = path == mount or path.startswith(mount.rstrip("/") + "/")
                if inside and len(mount) >= len(best):
                    best, kind = mount, fields[2]
    except OSError:
        pass
    return kind


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


class Run:
    def __init__(self, wall, rss, status, message, stdout):
        self.wall, self.rss, self.status, self.message, self.stdout = (
            wall, rss, status, message, stdout)


# --format: the tool's output format options, and the size its output must
# reach (a store's chunk files summed; compressed stores are not held to it).
FORMAT_ARGS = []


def remove_output(output):
    if os.path.isdir(output) and not os.path.islink(output):
        shutil.rmtree(output)
    elif os.path.lexists(output):
        os.unlink(output)


def output_bytes(output):
    if not os.path.isdir(output):
        return os.path.getsize(output)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(output)
               for f in files)


def timed_run(command, output, cpus, settle=False):
    """Wall seconds, peak resident bytes and exit status of one run of `command`.

    A child forked from this script would count the script's own memory in
    its peak (the kernel keeps the high-water mark across exec), so the
    command is started by /usr/bin/time, whose figure is the command's alone;
    taskset, when asked for, execs the command in the same process. With
    `settle` the file system is synced after the previous output is removed,
    so no run pays for the one before.
    """
    remove_output(output)
    if settle:
        os.sync()
    launcher = []
    report = None
    if os.access(TIME, os.X_OK):
        fd, report = tempfile.mkstemp(prefix="quiltra-bench-rss-")
        os.close(fd)
        launcher = [TIME, "-f", "%M", "-o", report]
    if cpus is not None:
        launcher += ["taskset", "-c", ",".join(str(c) for c in cpus)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(launcher + command, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode(errors="replace")
        message = err.read().decode(errors="replace").strip()
    peak_kib = usage.ru_maxrss  # Linux reports KiB
    if report:
        with open(report) as f:
            words = f.read().split()
        os.unlink(report)
        if words and words[-1].isdigit():
            peak_kib = int(words[-1])
    return Run(wall, peak_kib * 1024, code, message, stdout)


def floor_phases(run):
    for line in run.stdout.splitlines():
        if line.startswith("phases "):
            words = line.split()
            return {words[i]: float(words[i + 1]) for i in range(1, len(words) - 1, 2)}
    return {}


def machine_notes(out_dirs):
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
    return ("machine: %d CPUs usable (%s), kernel %s, transparent huge pages: %s, outputs in %s"
            % (len(os.sched_getaffinity(0)), cpu, platform.release(),
               read("/sys/kernel/mm/transparent_hugepage/enabled"), ", ".join(out_dirs)))


def describe_failure(program, run):
    text = "%s failed with status %d" % (program, run.status)
    if run.message:
        text += ": " + run.message.splitlines()[-1]
    return text


def bench_workload(name, params, directory, programs, out_dir, cpu_sets, runs, decodes, verbose):
    """Timed pairs of one workload; one result row per CPU count."""
    geometry = params["geometry"]
    grid_args = [str(v) for v in geometry["grid"]] + [str(geometry["overlap"])]
    stack = params["stack"]
    zarr = "ome-zarr" in FORMAT_ARGS
    tool_out = os.path.join(out_dir, name + ("-tool.zarr" if zarr else "-tool.tif"))
    ref_out = os.path.join(out_dir, name + "-reference.tif")
    tool_command = [programs["tool"]] + FORMAT_ARGS + [tool_out, directory] + grid_args
    if params["reference"] == "write":
        # What the disk takes: past the cache, two writes in flight, into a
        # file reserved first, as the tool writes a stack larger than memory.
        ref_commands = {"write": [programs["write"], ref_out, str(stack), "--direct",
                                  "--inflight", "2", "--reserve"]}
    else:
        # "tile": the floor's whole-strip decode, which on TIFF tiles reads a
        # tile per call.
        ref_commands = {d: [programs["floor"], ref_out, directory] + grid_args +
                        ["--decode", "strip" if d == "tile" else d] for d in decodes}
    settle = params["reference"] == "write"

    rows = {count: {"tool": [], "ref": [], "ratio": [], "rss": [], "won": [],
                    "phases": [], "failure": None} for count in cpu_sets}
    failure = None
    if not settle:
        # Warm-up: binaries, libraries and the input in memory, and the floor
        # checked to size the stack as this script does; a failure here is
        # reported like one in a timed run. A decode whose decoding took
        # clearly longer than the other's here cannot be the faster one and
        # is not run again.
        decode_times = {}
        for decode, command in [(None, tool_command)] + list(ref_commands.items()):
            run = timed_run(command, tool_out if decode is None else ref_out, None)
            if run.status != 0:
                failure = describe_failure(os.path.basename(command[0]), run)
                break
            if decode is not None:
                floor_stack = next((int(l.split()[1]) for l in run.stdout.splitlines()
                                    if l.startswith("stack_bytes ")), None)
                if floor_stack != stack:
                    fail("%s: the floor sizes the stack %s bytes, the script %d"
                         % (name, floor_stack, stack))
                decode_times[decode] = floor_phases(run).get("decode", run.wall)
        if failure is None and len(decode_times) > 1:
            fastest = min(decode_times.values())
            for decode, seconds in decode_times.items():
                if seconds > DECODE_SLACK * fastest and seconds - fastest > 0.05:
                    del ref_commands[decode]
                    print("  floor: %s decode dropped (warm-up: %.3f s against %.3f s)"
                          % (decode, seconds, fastest), flush=True)
    for _ in range(runs if failure is None else 0):
        for count, cpus in cpu_sets.items():
            row = rows[count]
            if row["failure"]:
                continue
            if settle:
                # This long, a machine may have paged the tiles out meanwhile
                # (some do so to file pages idle for a minute): the tool
                # would read them from the disk it writes to.
                warm_page_cache(directory)
            tool = timed_run(tool_command, tool_out, cpus, settle)
            if tool.status == 0 and (not os.path.exists(tool_out) or
                                     ("zstd" not in FORMAT_ARGS and
                                      output_bytes(tool_out) < stack)):
                tool.status, tool.message = -1, "the output is shorter than the stack"
            remove_output(tool_out)
            best = None
            for decode, command in ref_commands.items():
                ref = timed_run(command, ref_out, cpus, settle)
                if ref.status != 0:
                    row["failure"] = describe_failure(os.path.basename(command[0]), ref)
                    break
                if best is None or ref.wall < best[1].wall:
                    best = (decode, ref)
            if os.path.exists(ref_out):
                os.unlink(ref_out)
            if verbose:
                print("  %d CPU%s: tool %.3f s%s, peak RSS %.1f MiB; %s"
                      % (count, "" if count == 1 else "s", tool.wall,
                         "" if tool.status == 0 else " (failed, status %d)" % tool.status,
                         tool.rss / MIB, "reference failed" if best is None else
                         "write %.3f s" % best[1].wall if settle else
                         "floor %.3f s (%s)" % (best[1].wall, best[0])), flush=True)
            if best is not None:
                row["ref"].append(best[1].wall)
                row["won"].append(best[0])
                row["phases"].append(floor_phases(best[1]))
            if tool.status != 0:
                row["failure"] = row["failure"] or describe_failure("quiltra", tool)
                continue
            row["tool"].append(tool.wall)
            row["rss"].append(tool.rss)
            if best is not None:
                row["ratio"].append(tool.wall / best[1].wall)

    results = []
    for count, row in rows.items():
        result = {"name": name, "title": params["title"], "cpus": count, "stack": stack,
                  "target": params["target"], "target_cpus": params["target_cpus"],
                  "reference": params["reference"],
                  "failure": failure or row["failure"]}
        if row["ref"]:
            result["ref"] = statistics.median(row["ref"])
            result["won"] = ", ".join("%s %d" % (d, row["won"].count(d))
                                      for d in ref_commands if d in row["won"])
            phases = [p for p in row["phases"] if p]
            if phases:
                result["phases"] = {k: statistics.median(p[k] for p in phases)
                                    for k in phases[0]}
        if row["tool"]:
            result["tool"] = statistics.median(row["tool"])
            result["rss"] = max(row["rss"])
        if row["ratio"]:
            result["ratio"] = statistics.median(row["ratio"])
            result["ratio_min"], result["ratio_max"] = min(row["ratio"]), max(row["ratio"])
            result["runs"] = len(row["ratio"])
        results.append(result)
    return results


def bench_positions(name, params, directory, tool, out_dir, cpu_sets, runs, verbose):
    """Pairs of the grid run and a run of the same tiles from a positions file
    (the grid's own positions, as --positions-out writes them): medians of
    wall time and peak RSS, and their ratios against the 10 % allowed."""
    geometry = params["geometry"]
    grid_args = [str(v) for v in geometry["grid"]] + [str(geometry["overlap"])]
    placed = os.path.join(out_dir, name + "-positions.txt")
    grid_out = os.path.join(out_dir, name + "-grid.tif")
    file_out = os.path.join(out_dir, name + "-file.tif")
    made = subprocess.run([tool, "--dry-run", "--positions-out", placed, grid_out, directory] +
                          grid_args, capture_output=True, text=True)
    listing = made.stdout.split("positions, as --positions-out writes them:\n", 1)
    if made.returncode != 0 or len(listing) != 2:
        fail("%s: the dry run gave no positions: %s" % (name, made.stderr.strip()))
    with open(placed, "w") as f:
        f.write(listing[1])
    grid_command = [tool, grid_out, directory] + grid_args
    file_command = [tool, "--positions", placed, file_out, directory]
    ok = True
    for count, cpus in cpu_sets.items():
        timed_run(grid_command, grid_out, cpus)  # warm-up
        timed_run(file_command, file_out, cpus)
        walls = {"grid": [], "file": []}
        peaks = {"grid": [], "file": []}
        for i in range(runs):
            # Alternate which goes first, so drift on a shared machine falls on both.
            order = [("grid", grid_command, grid_out), ("file", file_command, file_out)]
            for which, command, output in (order if i % 2 == 0 else order[::-1]):
                run = timed_run(command, output, cpus)
                if run.status != 0:
                    fail("%s %s run: status %d: %s" % (name, which, run.status, run.message))
                walls[which].append(run.wall)
                peaks[which].append(run.rss)
                if verbose:
                    print("  %s %d CPU: %.3f s, %.0f MiB" % (which, count, run.wall,
                                                             run.rss / MIB))
        same = filecmp.cmp(grid_out, file_out, shallow=False)
        wall = {k: statistics.median(v) for k, v in walls.items()}
        peak = {k: statistics.median(v) for k, v in peaks.items()}
        time_ratio = wall["file"] / wall["grid"]
        rss_ratio = peak["file"] / peak["grid"]
        within = time_ratio <= 1.10 and rss_ratio <= 1.10 and same
        ok = ok and within
        print("%s positions against grid, %d CPU%s: time %.3f s / %.3f s = %.3f, peak RSS "
              "%.0f MiB / %.0f MiB = %.3f, same bytes: %s (within 10 %%: %s)"
              % (name, count, "" if count == 1 else "s", wall["file"], wall["grid"], time_ratio,
                 peak["file"] / MIB, peak["grid"] / MIB, rss_ratio, "yes" if same else "NO",
                 "yes" if within else "NO"), flush=True)
    return ok


def judge(value, limit, unit=""):
    """The limit, marked OVER when value exceeds it; quick runs only name it."""
    if limit is None:
        return "no target"
    if QUICK_RUN:
        return "target %g%s" % (limit, unit)
    return "%s %g%s" % ("<=" if value <= limit else "OVER", limit, unit)


def target_of(r):
    return r["target"] if r["target_cpus"] in (None, r["cpus"]) else None


def print_result(r):
    reference = "write" if r["reference"] == "write" else "floor"
    line = "  %d CPU%s: " % (r["cpus"], "" if r["cpus"] == 1 else "s")
    if "tool" in r:
        line += "tool %.3f s, " % r["tool"]
    if "ref" in r:
        line += "%s %.3f s" % (reference, r["ref"])
        if reference == "floor":
            line += " (faster decode: %s)" % r["won"]
    if "ratio" in r:
        line += ", ratio %.3f (min %.3f, max %.3f; %s)" % (
            r["ratio"], r["ratio_min"], r["ratio_max"], judge(r["ratio"], target_of(r)))
    if "rss" in r:
        line += ", peak RSS %.1f MiB (%s)" % (r["rss"] / MIB,
                                              judge(r["rss"] / MIB, RSS_LIMIT // MIB, " MiB"))
    if "tool" not in r and "ref" not in r:
        line += "no timed run"
    if "phases" in r:
        line += "\n    floor phases: " + ", ".join("%s %.3f s" % kv
                                                   for kv in r["phases"].items())
    if r["failure"]:
        line += "\n    FAILED: " + r["failure"]
    print(line, flush=True)


def print_table(results):
    print("\n| workload | CPUs | tool median s | floor or write median s | ratio (target) |"
          " peak RSS MiB (limit 256) | stack bytes |")
    print("|---|---|---|---|---|---|---|")
    for r in results:
        tool = "%.3f" % r["tool"] if "tool" in r else "failed"
        ref = "%.3f" % r["ref"] if "ref" in r else "-"
        if r["reference"] == "write" and "ref" in r:
            ref += " (write)"
        ratio = ("%.3f (%s)" % (r["ratio"], judge(r["ratio"], target_of(r)))
                 if "ratio" in r else "-" if target_of(r) is None else
                 "- (target %g)" % target_of(r))
        rss = ("%.1f (%s)" % (r["rss"] / MIB, "ok" if r["rss"] <= RSS_LIMIT else "OVER")
               if "rss" in r else "-")
        print("| %s | %d | %s | %s | %s | %s | %d |"
              % (r["name"], r["cpus"], tool, ref, ratio, rss, r["stack"]))


def parse_cpus(text):
    usable = sorted(os.sched_getaffinity(0))
    sets = {}
    for word in text.split(","):
        word = word.strip()
        if not word:
            continue
        if not word.isdigit() or int(word) < 1:
            fail("--cpus takes CPU counts such as 1,2")
        count = int(word)
        if count > len(usable):
            print("run_bench: skipping %d CPUs: only %d usable" % (count, len(usable)),
                  file=sys.stderr)
            continue
        sets[count] = usable[:count]
    if not sets:
        fail("no CPU count of --cpus can be had here")
    if shutil.which("taskset") is None:
        fail("taskset (util-linux) is needed to limit the CPUs")
    return sets


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="workloads: " + "; ".join("%s: %s" % (n, w["title"])
                                         for n, w in WORKLOADS.items()))
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(os.path.dirname(here), "build"),
                        help="build directory holding quiltra, tools/ and bench/ (default: build)")
    parser.add_argument("--tool", help="the quiltra binary to time (default: BUILD/quiltra)")
    parser.add_argument("--floor", help="the floor binary (default: BUILD/bench/quiltra-floor)")
    parser.add_argument("--data", default="/tmp/quiltra-bench-data",
                        help="where generated workloads are kept (default: %(default)s)")
    parser.add_argument("--out", help="directory for outputs (default: /dev/shm if present; "
                        "for HUGE, which needs a disk, the data directory)")
    parser.add_argument("--runs", type=int,
                        help="timed pairs per CPU count (default: 5 on W1 and W3, 1 on HUGE, "
                        "3 on the others; quick 2)")
    parser.add_argument("--cpus", default="1,2",
                        help="CPU counts to run tool and floor with (default: %(default)s)")
    parser.add_argument("--floor-decode", default="strip,scanline",
                        help="the floor's decodes to try on strips, the faster counting "
                        "(default: %(default)s)")
    parser.add_argument("--workloads", default=DEFAULT_WORKLOADS,
                        help="default: %(default)s; HUGE (34 GB to disk) only when named")
    parser.add_argument("--verbose", action="store_true", help="print every timed pair")
    parser.add_argument("--positions-pair", action="store_true",
                        help="instead of the floor: pair each workload's grid run with a run "
                        "of the same tiles from a positions file (time and RSS within 10 %%)")
    parser.add_argument("--quick", action="store_true",
                        help="small workloads: checks that the benchmark works, not speed")
    parser.add_argument("--format", default="imagej",
                        help="the tool's output: imagej (default), bigtiff, ome-zarr or "
                        "ome-zarr-zstd (ome-zarr with zstd chunks); the floor writes the "
                        "classic stack whatever is chosen")
    options = parser.parse_args()
    global FORMAT_ARGS
    FORMAT_ARGS = {"imagej": [], "bigtiff": ["--format", "bigtiff"],
                   "ome-zarr": ["--format", "ome-zarr"],
                   "ome-zarr-zstd": ["--format", "ome-zarr", "--compression", "zstd"]}.get(
                       options.format)
    if FORMAT_ARGS is None:
        fail("--format takes imagej, bigtiff, ome-zarr or ome-zarr-zstd")
    global QUICK_RUN
    QUICK_RUN = options.quick

    programs = {
        "tool": options.tool or find_program(options.build, "quiltra"),
        "floor": options.floor or find_program(options.build,
                                               os.path.join("bench", "quiltra-floor")),
    }
    programs["probe"] = find_program(options.build,
                                     os.path.join("bench", "quiltra-parallel-probe"))
    montage = find_program(options.build, os.path.join("tools", "quiltra-montage"))
    names = [n.strip() for n in options.workloads.split(",") if n.strip()]
    for name in names:
        if name not in WORKLOADS:
            fail("unknown workload %s (known: %s)" % (name, ", ".join(WORKLOADS)))
        if options.quick and WORKLOADS[name]["quick"] is None:
            fail("%s has no quick size: it is run by hand only" % name)
    if "HUGE" in names:
        programs["write"] = find_program(options.build,
                                         os.path.join("bench", "quiltra-write-reference"))
    if options.runs is not None and options.runs < 1:
        fail("--runs must be at least 1")
    decodes = [d.strip() for d in options.floor_decode.split(",") if d.strip()]
    if not decodes or any(d not in ("strip", "scanline") for d in decodes):
        fail("--floor-decode takes strip, scanline or both")
    cpu_sets = parse_cpus(options.cpus)

    data_dir = os.path.join(options.data, "quick") if options.quick else options.data
    os.makedirs(data_dir, exist_ok=True)
    ram_out = options.out or ("/dev/shm" if os.path.isdir("/dev/shm") else data_dir)
    disk_out = options.out or data_dir

    chosen = {}
    for name in names:
        params = dict(WORKLOADS[name])
        if options.quick:
            params["geometry"] = params["quick"]
            params["title"] = "quick " + " ".join(generator_args(params["geometry"],
                                                               params["encoding"]))
        params["args"] = generator_args(params["geometry"], params["encoding"])
        params["stack"] = stack_bytes(params["geometry"])
        chosen[name] = params

    if "HUGE" in names:
        # Refuse before anything is generated or written.
        kind = filesystem_type(disk_out)
        if kind in ("tmpfs", "ramfs"):
            fail("HUGE writes %.1f GB: %s is on %s, which is memory; give --out a directory "
                 "on a disk" % (chosen["HUGE"]["stack"] / GB, disk_out, kind))
        params = chosen["HUGE"]
        need, where = {}, {}
        if not is_generated(data_dir, "HUGE", params["args"]):
            dev = os.stat(data_dir).st_dev
            where[dev] = data_dir
            need[dev] = input_bytes(params["geometry"], params["encoding"]) + GB
        dev = os.stat(disk_out).st_dev
        where[dev] = disk_out
        need[dev] = need.get(dev, 0) + HUGE_FREE
        for dev, path in where.items():
            if free_bytes(path) < need[dev]:
                fail("HUGE needs %.1f GB free on the file system of %s (%.0f GB for its %.1f GB "
                     "output, plus its input if not yet generated there); %.1f GB are free"
                     % (need[dev] / GB, path, HUGE_FREE / GB, params["stack"] / GB,
                        free_bytes(path) / GB))

    out_dirs = {}
    try:
        bases = sorted({disk_out if chosen[n]["reference"] == "write" else ram_out for n in names})
        print(machine_notes(bases))
        widest = max(cpu_sets.values(), key=len)
        if len(widest) >= 2:
            # What a second thread can add here at all: see parallel_probe.cpp.
            probe = subprocess.run(["taskset", "-c", ",".join(map(str, widest[:2])),
                                    programs["probe"]], capture_output=True, text=True)
            if probe.returncode == 0:
                print("two threads against one on CPUs %s: %s"
                      % (",".join(map(str, widest[:2])), probe.stdout.strip()), flush=True)
        for base in bases:
            out_dirs[base] = tempfile.mkdtemp(prefix="quiltra-bench-", dir=base)
        print("tool %s, floor %s, CPUs %s, timed pairs per CPU count: %s%s"
              % (programs["tool"], programs["floor"],
                 ", ".join("%d (taskset -c %s)" % (n, ",".join(map(str, c)))
                           for n, c in cpu_sets.items()),
                 options.runs or ("2" if options.quick else "W1, W3 5, HUGE 1, others 3"),
                 ", quick sizes" if options.quick else ""), flush=True)
        results = []
        for name in names:
            params = chosen[name]
            directory = generate(montage, data_dir, name, params["args"])
            warm_page_cache(directory)
            runs = options.runs or (2 if options.quick else params["runs"])
            if options.positions_pair:
                base = disk_out if params["reference"] == "write" else ram_out
                if not bench_positions(name, params, directory, programs["tool"],
                                       out_dirs[base], cpu_sets, runs, options.verbose):
                    results.append({"name": name, "cpus": 0,
                                    "failure": "positions run outside 10 % of the grid run"})
                continue
            base = disk_out if params["reference"] == "write" else ram_out
            print("%s (%s), stack %d bytes" % (name, params["title"], params["stack"]), flush=True)
            usable = [d for d in decodes if d in params["decodes"]] or params["decodes"][:1]
            rows = bench_workload(name, params, directory, programs, out_dirs[base], cpu_sets,
                                  runs, usable, options.verbose)
            for row in rows:
                print_result(row)
            results += rows
    finally:
        for path in out_dirs.values():
            shutil.rmtree(path, ignore_errors=True)

    if not options.positions_pair:
        print_table(results)
    failed = [r for r in results if r["failure"]]
    if options.quick and not failed:
        print("quick run: the benchmark works; these sizes say nothing about speed")
    if failed:
        print("failed: " + "; ".join("%s with %d CPU%s: %s" % (r["name"], r["cpus"],
                                                               "" if r["cpus"] == 1 else "s",
                                                               r["failure"])
                                     for r in failed), file=sys.stderr)
        sys.exit(1)


def stop_on_signal(signum, _frame):
    # A benchmark stopped by timeout(1) or a job scheduler still removes its
    # outputs (gigabytes in /dev/shm) on the way out.
    sys.exit(128 + signum)


if __name__ == "__main__":
    for stopping in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stopping, stop_on_signal)
    main()

"""What the driver tests with the real quiltra share: montages, a one-process
reference, a wrapper that kills a part in the middle, and damaged tiles.
"""

import os
import struct
import subprocess

from standin import Failure, check, plan_dir  # noqa: F401  (re-exported for the tests)

PARTS = 8


def run(args, cwd=None, env=None, timeout=120):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, check=False)


def make_montage(montage, directory, compression):
    """3 x 2 tiles of 400 x 360, 11 pages: pages of about 1.5 MB, no multiple
    of 4096, so the parts' edges fall inside blocks and their whole blocks go
    past the cache."""
    done = run([montage, directory, "--grid", "3", "2", "--tile", "400", "360", "--pages", "11",
                "--overlap", "10", "--compression", compression])
    check(done.returncode == 0, f"quiltra-montage failed: {done.stderr}")


# An OME-Zarr store with a pyramid and zstd chunks, made in parts by the
# drivers (each -o passes one word to quiltra --plan).
ZARR_OPTIONS = ["--format", "ome-zarr", "--levels", "2", "--chunk", "256", "--compression", "zstd"]
ZARR_PLAN_ARGS = [arg for option in ZARR_OPTIONS for arg in ("-o", option)]


def store_tree(root):
    """Every file and directory under the store `root` by its relative path:
    a file's bytes, or None for a directory."""
    tree = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            tree[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            tree[os.path.relpath(os.path.join(directory, name), root)] = read_bytes(
                os.path.join(directory, name))
    return tree


def reference(quiltra, output, tiles):
    done = run([quiltra, "-q", output, tiles])
    return done


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def damage_page(path, page):
    """Points page `page` (from 0) of a little-endian classic TIFF tile's strip
    past the end of the file, as a tile cut short has it."""
    data = bytearray(read_bytes(path))
    check(data[:4] == b"II*\0", f"{path} is no little-endian classic TIFF")
    ifd = struct.unpack_from("<I", data, 4)[0]
    for _ in range(page):
        count = struct.unpack_from("<H", data, ifd)[0]
        ifd = struct.unpack_from("<I", data, ifd + 2 + 12 * count)[0]
    count = struct.unpack_from("<H", data, ifd)[0]
    for entry in range(count):
        at = ifd + 2 + 12 * entry
        tag, kind, values = struct.unpack_from("<HHI", data, at)
        if tag == 273 and values == 1:
            if kind == 4:
                struct.pack_into("<I", data, at + 8, 1 << 30)
            else:
                struct.pack_into("<H", data, at + 8, 0xFFFF)
            with open(path, "wb") as f:
                f.write(data)
            return
    raise Failure(f"{path}: page {page} has no single strip offset")


def killing_wrapper(work, quiltra, kill_parts):
    """A quiltra that, on the first run of a part in kill_parts, starts the
    part, lets it write for a moment and kills it with SIGKILL, as the
    kernel's OOM killer would; the task then fails as a killed one does. A
    part that ends before the kill is undone (its record removed) and started
    again with less time, until a kill lands."""
    path = os.path.join(work, "quiltra-killing")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"""#!/bin/bash
if [ "$1" = --part ] && [[ " {' '.join(map(str, kill_parts))} " == *" $2 "* ]] &&
    mkdir "{work}/killed.$2" 2>/dev/null; then
    plan="$(dirname -- "$3")/.$(basename -- "$3").plan"
    for pause in 0.05 0.02 0.01 0.005 0.001 0; do
        rm -f -- "$plan/part-$2"
        "{quiltra}" "$@" &
        pid=$!
        sleep $pause
        if kill -KILL $pid 2>/dev/null; then
            wait $pid
            exit $?
        fi
        wait $pid
    done
    exit 137
fi
exec "{quiltra}" "$@"
""")
    os.chmod(path, 0o755)
    return path

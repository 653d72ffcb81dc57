"""The opt-in output formats read back by other programs.

BigTIFF stacks of 1, 3 and 10 pages read whole by tifffile, Pillow, GDAL,
libvips, ImageMagick and libtiff's tiffinfo, and one past 4 GiB by tifffile
and tiffinfo; OME-Zarr stores read by python3-zarr and GDAL's Zarr driver,
every level equal to a model made here in numpy; the pixel size and
channels as tifffile, zarr and ImageJ see them; a store made in parts
(--plan, --part, --finish) read as the one-process store is. Every expected stack comes
from check_readers.py's numpy model of the tiles, not from quiltra's code.

usage: check_formats.py GROUP --quiltra PATH --montage PATH [--tiffinfo PATH
--vips PATH --convert PATH --java PATH --ij-jar PATH]
GROUP is bigtiff, bigtiff-large, zarr or imagej. Exit status 0 when every
case passed, 1 when one failed, 77 (CTest's skip) when a needed program or
module is missing.
"""

import json
import os
import re
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_readers as readers  # noqa: E402  (also skips without numpy and tifffile)
from check_readers import CaseFailure, Montage, check, np, run, tifffile  # noqa: E402

SKIP = 77

SIZES = (
    Montage("1 page", pages=1),
    Montage("3 pages", pages=3),
    Montage("10 pages, 2 by 3, overlap 25", grid=(2, 3, 25), pages=10),
)


class Skipped(Exception):
    pass


def stitch_as(tools, montage, root, options, name):
    """Stitches `montage` (generated once under root) with `options`; the
    output path and the expected (pages, rows, columns) stack."""
    tiles_dir = os.path.join(root, "tiles")
    if not os.path.isdir(tiles_dir):
        readers.generate(tools, montage, tiles_dir)
    tiles = [readers.read_tile(p) for p in readers.tile_paths(tiles_dir)]
    out = os.path.join(root, name)
    done = run([tools.quiltra, *options, out, tiles_dir])
    check(done.returncode == 0, f"quiltra {options} exited {done.returncode}: {done.stderr}")
    return out, readers.expected_stack(tiles, montage.grid)


# --- BigTIFF ---

def raw_pages(path, pages, shape, dtype="<u2"):
    with open(path, "rb") as f:
        data = np.frombuffer(f.read(), dtype=dtype)
    check(data.size == pages * shape[0] * shape[1], f"{data.size} samples read")
    return data.reshape(pages, *shape)


def bigtiff_case(tools, montage, root):
    os.makedirs(root)
    path, want = stitch_as(tools, montage, root, ["--format", "bigtiff"], "stack.tif")
    pages, length, width = want.shape
    with open(path, "rb") as f:
        check(f.read(16) == b"II+\0\x08\0\0\0\x10\0\0\0\0\0\0\0", "not a little-endian BigTIFF")

    with tifffile.TiffFile(path) as tif:
        check(tif.is_bigtiff and len(tif.pages) == pages, f"tifffile: {len(tif.pages)} pages")
        check(tif.imagej_metadata == {"ImageJ": "(null)", "images": pages, "slices": pages},
              f"tifffile: {tif.imagej_metadata}")
        got = np.stack([page.asarray() for page in tif.pages])
    check(np.array_equal(got, want), "tifffile: samples differ")

    from PIL import Image
    with Image.open(path) as image:
        check(image.n_frames == pages, f"Pillow: {image.n_frames} frames")
        for p in range(pages):
            image.seek(p)
            check(np.array_equal(np.array(image).astype(np.uint16), want[p]),
                  f"Pillow: page {p} differs")

    from osgeo import gdal
    gdal.UseExceptions()
    for p in range(pages):
        dataset = gdal.Open(f"GTIFF_DIR:{p + 1}:{path}")
        check(np.array_equal(dataset.ReadAsArray(), want[p]), f"GDAL: page {p} differs")

    header = run([tools.vips.replace("vips", "vipsheader"), "-f", "n-pages", path])
    check(header.stdout.strip() == str(pages), f"vipsheader: n-pages {header.stdout!r}")
    for p in range(pages):
        raw = os.path.join(root, f"vips{p}.raw")
        done = run([tools.vips, "rawsave", f"{path}[page={p}]", raw])
        check(done.returncode == 0, f"vips: {done.stderr}")
        check(np.array_equal(raw_pages(raw, 1, (length, width), "=u2")[0], want[p]),
              f"libvips: page {p} differs")

    raw = os.path.join(root, "magick.raw")
    done = run([tools.convert, path, "-depth", "16", "-endian", "LSB", f"gray:{raw}"])
    check(done.returncode == 0, f"ImageMagick: {done.stderr}")
    check(np.array_equal(raw_pages(raw, pages, (length, width)), want), "ImageMagick differs")

    info = run([tools.tiffinfo, "-d", path])
    blocks = info.stdout.split("TIFF Directory at offset ")[1:]
    check(info.returncode == 0 and len(blocks) == pages, f"tiffinfo: {len(blocks)} pages")
    for p, block in enumerate(blocks):
        strips = re.findall(r"^Strip \d+:\n((?:(?: [0-9a-f]{2})*\n)+)", block, re.M)
        samples = np.frombuffer(bytes.fromhex(strips[0]), dtype="=u2")
        check(np.array_equal(samples, want[p].ravel()), f"tiffinfo: page {p} differs")


def bigtiff_cases(tools, root):
    return [(m.name, lambda m=m, i=i: bigtiff_case(tools, m, os.path.join(root, f"{i:02d}")))
            for i, m in enumerate(SIZES)]


def hollow_tile(path, width, height, pages):
    """A classic TIFF of `pages` 16-bit pages whose strips hold no bytes: the
    stitch reads them as damaged rows, quick to write and to read."""
    entries = lambda: [(256, 4, width), (257, 4, height), (258, 3, 16), (259, 3, 1),
                       (262, 3, 1), (273, 4, 8), (277, 3, 1), (278, 4, height), (279, 4, 0)]
    out = bytearray(b"II*\0" + struct.pack("<I", 8))
    for p in range(pages):
        ifd = entries()
        next_ifd = len(out) + 2 + 12 * len(ifd) + 4 if p + 1 < pages else 0
        out += struct.pack("<H", len(ifd))
        for tag, kind, value in ifd:
            out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<I" if kind == 4 else "<HH",
                                                                  *((value,) if kind == 4 else
                                                                    (value, 0)))
        out += struct.pack("<I", next_ifd)
    with open(path, "wb") as f:
        f.write(out)


def bigtiff_large_cases(tools, root):
    def case():
        tiles = os.path.join(root, "tiles")
        os.makedirs(tiles)
        pages = 2100  # 2 MiB each: past 4 GiB
        hollow_tile(os.path.join(tiles, "a.tif"), 1024, 1024, pages)
        path = os.path.join(root, "large.tif")
        done = run([tools.quiltra, "--format", "bigtiff", path, tiles, "1", "1", "0"], timeout=600)
        check(done.returncode == 5, f"quiltra exited {done.returncode}: {done.stderr[-500:]}")
        check("only its first page" not in done.stderr, "the 4 GiB note for a BigTIFF")
        check(os.path.getsize(path) > 4 << 30, "not past 4 GiB")
        with tifffile.TiffFile(path) as tif:
            check(tif.is_bigtiff and len(tif.pages) == pages, f"tifffile: {len(tif.pages)} pages")
            last = tif.pages[-1]
            check(last.dataoffsets[0] > 4 << 30, "the last strip lies below 4 GiB")
            check(last.shape == (1024, 1024), f"the last page is {last.shape}")
            # Every hollow page stitches alike.
            check(np.array_equal(last.asarray(), tif.pages[0].asarray()), "the last page differs")
        info = run([tools.tiffinfo, path], timeout=600)
        count = info.stdout.count("TIFF Directory at offset ")
        check(info.returncode == 0 and count == pages, f"tiffinfo: {count} directories")
    return [("BigTIFF past 4 GiB, 2100 pages", case)]


# --- OME-Zarr ---

def zarr_model(want, channels, levels):
    stack = want
    if channels:
        pages = want.shape[0]
        stack = want.reshape(pages // channels, channels, *want.shape[1:]).transpose(1, 0, 2, 3)
    model = [stack]
    for _ in range(1, levels):
        model.append(_halved(model[-1]))
    return model


def _halved(planes):
    *lead, height, width = planes.shape
    padded = np.zeros((*lead, height + height % 2, width + width % 2), planes.dtype)
    padded[..., :height, :width] = planes
    blocks = padded.reshape(*lead, padded.shape[-2] // 2, 2, padded.shape[-1] // 2, 2)
    return blocks.max(axis=(-3, -1))


ZARR_CASES = (
    ("3 levels, chunks 16x24, zstd, 2 channels, 0.65 um", ["--levels", "3", "--chunk", "16x24",
     "--compression", "zstd", "--channels", "2", "--pixel-size", "0.65um"], 2, 3, 0.65,
     "micrometer"),
    ("default chunks, uncompressed, 4 levels, 650 nm", ["--levels", "4", "--pixel-size",
     "650nm"], 0, 4, 650, "nanometer"),
    ("one level, chunks of 7", ["--chunk", "7"], 0, 1, None, None),
    ("the first made in 4 parts", ["--levels", "3", "--chunk", "16x24", "--compression", "zstd",
     "--channels", "2", "--pixel-size", "0.65um"], 2, 3, 0.65, "micrometer", 4),
)


def stitch_in_parts(tools, root, options, name, parts):
    """The store made by --plan, the parts last to first and --finish
    --verify, where stitch_as made it in one run."""
    out = os.path.join(root, name)
    done = run([tools.quiltra, "-q", "--plan", str(parts), *options, out,
                os.path.join(root, "tiles")])
    check(done.returncode == 0, f"quiltra --plan exited {done.returncode}: {done.stderr}")
    for part in reversed(range(parts)):
        done = run([tools.quiltra, "-q", "--part", str(part), out])
        check(done.returncode == 0, f"part {part} exited {done.returncode}: {done.stderr}")
    done = run([tools.quiltra, "--finish", "--verify", out])
    check(done.returncode == 0, f"quiltra --finish exited {done.returncode}: {done.stderr}")
    return out


def zarr_case(tools, root, options, channels, levels, size, unit, parts=0):
    import zarr
    from osgeo import gdal
    gdal.UseExceptions()
    os.makedirs(root)
    montage = Montage("10 pages", grid=(2, 3, 25), pages=10)
    path, want = stitch_as(tools, montage, root, ["--format", "ome-zarr", *options], "s.zarr")
    if parts:
        path = stitch_in_parts(tools, root, ["--format", "ome-zarr", *options], "p.zarr", parts)
    model = zarr_model(want, channels, levels)
    group = zarr.open_group(path, mode="r")
    multiscales = group.attrs["multiscales"]
    axes = [a["name"] for a in multiscales[0]["axes"]]
    check(axes == (["c"] if channels else []) + ["z", "y", "x"], f"axes {axes}")
    for level, dataset in enumerate(multiscales[0]["datasets"]):
        scale = dataset["coordinateTransformations"][0]["scale"]
        if size is not None:
            check(abs(scale[-1] - size * 2 ** level) < 1e-9 and scale[-2] == scale[-1],
                  f"level {level} scale {scale}")
            check(multiscales[0]["axes"][-1].get("unit") == unit, "x's unit")
    check(sorted(group.array_keys(), key=int) == [str(n) for n in range(levels)], "levels")
    mdim = gdal.OpenEx(path, gdal.OF_MULTIDIM_RASTER).GetRootGroup()
    for level, expected in enumerate(model):
        check(np.array_equal(group[str(level)][:], expected), f"zarr: level {level} differs")
        got = mdim.OpenMDArray(str(level)).ReadAsArray()
        check(np.array_equal(got, expected), f"GDAL: level {level} differs")


def zarr_cases(tools, root):
    try:
        import zarr  # noqa: F401
        from osgeo import gdal
    except ImportError as missing:
        raise Skipped(str(missing))
    if gdal.GetDriverByName("Zarr") is None:
        raise Skipped("GDAL has no Zarr driver")
    return [(name, lambda i=i, c=c: zarr_case(tools, os.path.join(root, f"{i:02d}"), *c[1:]))
            for i, c in enumerate(ZARR_CASES) for name in (c[0],)]


# --- ImageJ: hyperstack and calibration ---

IMAGEJ_MACRO = """setBatchMode(true);
lines = split(File.openAsString(getArgument()), "\\n");
for (i = 0; i < lines.length; i++) {
    open(lines[i]);
    Stack.getDimensions(width, height, channels, slices, frames);
    getPixelSize(unit, pw, ph);
    print("stack " + i + " " + channels + " " + slices + " " + frames + " " + is("composite")
          + " " + unit + " " + d2s(pw, 6) + " " + d2s(ph, 6));
    close();
}
print("done");
"""

# A macro opens the stack headless only through File > Import > Image
# Sequence (open() of one file builds menus), which keeps the calibration but
# not the hyperstack's shape: the macro compares the unit and pixel size, and
# ImageJ's own opener (ij.io.Opener, from ReadHyperstack.java, compiled here
# when javac is there) the hyperstack: channels, slices, frames, whether it
# is one, the page count and the calibration.
IMAGEJ_CASES = (
    (["--channels", "2", "--pixel-size", "0.65um"], "microns 0.650000 0.650000",
     "2 5 1 true 10 micron 0.650000 0.650000"),
    (["--channels", "5"], "pixels 1.000000 1.000000", "5 2 1 true 10 pixel 1.000000 1.000000"),
    (["--pixel-size", "0.25 mm"], "mm 0.250000 0.250000", "1 10 1 false 10 mm 0.250000 0.250000"),
    (["--pixel-size", "2nm", "--format", "imagej"], "nm 2.000000 2.000000",
     "1 10 1 false 10 nm 2.000000 2.000000"),
    ([], "pixels 1.000000 1.000000", "1 10 1 false 10 pixel 1.000000 1.000000"),
)


def imagej_opener_reports(tools, root, stacks):
    """What ij.io.Opener makes of each stack, by index; None without javac."""
    javac = shutil.which("javac", path=os.path.dirname(shutil.which(tools.java)) + os.pathsep
                         + os.environ.get("PATH", ""))
    if not javac:
        return None
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ReadHyperstack.java")
    classes = os.path.join(root, "classes")
    os.makedirs(classes)
    done = run([javac, "-cp", tools.ij_jar, "-d", classes, source])
    check(done.returncode == 0, f"javac: {done.stderr[-2000:]}")
    files = [os.path.join(folder, "s.tif") for folder in stacks]
    done = run([tools.java, "-Djava.awt.headless=true", f"-Duser.home={root}", "-cp",
                tools.ij_jar + os.pathsep + classes, "ReadHyperstack", *files])
    lines = done.stdout.splitlines()
    check("done" in lines, f"ReadHyperstack stopped early:\n{done.stdout[-2000:]}"
          f"{done.stderr[-2000:]}")
    return {int(line.split()[1]): " ".join(line.split()[2:]) for line in lines
            if line.startswith("stack ")}


def imagej_cases(tools, root):
    montage = Montage("10 pages", grid=(2, 3, 25), pages=10)
    stacks = []
    for i, (options, _, _) in enumerate(IMAGEJ_CASES):
        folder = os.path.join(root, f"{i:02d}")
        os.makedirs(os.path.join(folder, "stack"))
        readers.generate(tools, montage, os.path.join(folder, "tiles"))
        done = run([tools.quiltra, *options, os.path.join(folder, "stack", "s.tif"),
                    os.path.join(folder, "tiles")])
        check(done.returncode == 0, f"quiltra {options}: {done.stderr}")
        stacks.append(os.path.join(folder, "stack"))
    listing = os.path.join(root, "stacks.txt")
    with open(listing, "w", encoding="utf-8") as out:
        out.write("\n".join(stacks) + "\n")
    macro = os.path.join(root, "calibration.ijm")
    with open(macro, "w", encoding="utf-8") as out:
        out.write(IMAGEJ_MACRO)
    done = run([tools.java, "-Djava.awt.headless=true", f"-Duser.home={root}", "-jar",
                tools.ij_jar, "-batch", macro, listing])
    lines = done.stdout.splitlines()
    check("done" in lines, f"ImageJ stopped early:\n{done.stdout[-2000:]}{done.stderr[-2000:]}")
    reports = {int(line.split()[1]): " ".join(line.split()[2:]) for line in lines
               if line.startswith("stack ")}

    def compare(i, seen):
        got = reports.get(i)
        check(got is not None and got.split()[4:] == seen.split(), f"ImageJ: {got!r}, not {seen!r}")

    cases = [(" ".join(options) or "no options", lambda i=i, s=seen: compare(i, s))
             for i, (options, seen, _) in enumerate(IMAGEJ_CASES)]
    opened = imagej_opener_reports(tools, root, stacks)
    if opened is None:
        print("note: no javac, so ImageJ's opener is not asked about the hyperstacks")
        return cases

    def compare_opened(i, seen):
        got = opened.get(i)
        check(got == seen, f"ImageJ's opener: {got!r}, not {seen!r}")
    return cases + [("hyperstack " + (" ".join(options) or "no options"),
                     lambda i=i, s=shape: compare_opened(i, s))
                    for i, (options, _, shape) in enumerate(IMAGEJ_CASES)]


GROUPS = {
    "bigtiff": (("tiffinfo", "vips", "convert"), bigtiff_cases),
    "bigtiff-large": (("tiffinfo",), bigtiff_large_cases),
    "zarr": ((), zarr_cases),
    "imagej": (("java", "ij_jar"), imagej_cases),
}


def main():
    tools, make_cases = readers.group_and_tools(
        __doc__.split("\n\n")[0], GROUPS,
        ("quiltra", "montage", "tiffinfo", "vips", "convert", "java", "ij_jar"))
    if make_cases is None:
        return SKIP
    return readers.run_cases(tools.group, "quiltra-formats-", lambda root: make_cases(tools, root),
                             skipped=(Skipped,))

if __name__ == "__main__":
    sys.exit(main())

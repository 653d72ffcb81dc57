"""Interoperability checks against the real binaries.

Stacks that quiltra stitches from generated montages are read back by
libtiff's own tools, by tifffile and by ImageJ; tiles written by tiffcp and by
tifffile are stitched, and so are tiles written by Pillow and the grey test
images that scikit-image ships, which leave out SamplesPerPixel. Every
expected stack is worked out here in numpy from the tiles as tifffile reads
them, so nothing depends on quiltra's own code.

usage: check_readers.py GROUP --quiltra PATH --montage PATH [--tiffinfo PATH ...]
GROUP is libtiff, tifffile, imagej, writers, pillow or skimage. Exit status 0
when every case passed, 1 when one failed, 77 (CTest's skip) when a needed
program or module is missing.
"""

import argparse
import contextlib
import dataclasses
import glob
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import warnings

SKIP = 77

try:
    import numpy as np
    import tifffile
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(SKIP)

# libtiff says this once per page: the stack's description is counted without
# a closing NUL, which libtiff accepts.
KNOWN_LIBTIFF_WARNING = ('TIFFFetchNormalTag: Warning, ASCII value for tag "ImageDescription" '
                         'does not end in null byte.')


class CaseFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


def run(args, timeout=120):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, check=False)


@dataclasses.dataclass(frozen=True)
class Montage:
    name: str
    encoding: tuple = ()       # quiltra-montage options
    grid: tuple = (3, 2, 10)   # tiles per row, rows, overlap percent
    tile: tuple = (64, 48)     # width, height
    pages: int = 2


# The stacks that the reader groups read: page counts and every input encoding.
STACKS = (
    Montage("1 page", pages=1),
    Montage("3 pages", pages=3),
    Montage("10 pages, 2 by 3, overlap 25", grid=(2, 3, 25), pages=10),
    Montage("LZW tiles", ("--compression", "lzw")),
    Montage("LZW with predictor tiles", ("--compression", "lzw-predictor")),
    Montage("PackBits tiles", ("--compression", "packbits")),
    Montage("deflate tiles", ("--compression", "deflate")),
    Montage("big-endian tiles", ("--big-endian",)),
    Montage("BigTIFF tiles", ("--bigtiff",)),
    Montage("TIFF-tiled tiles, 70 x 45, overlap 0", ("--tiled", "16"), grid=(3, 2, 0),
            tile=(70, 45)),
    Montage("strips of 5 rows", ("--rows-per-strip", "5")),
)


def generate(tools, montage, directory):
    (width, height), (x_size, y_size, overlap) = montage.tile, montage.grid
    made = run([tools.montage, directory, "--grid", x_size, y_size, "--tile", width, height,
                "--pages", montage.pages, "--overlap", overlap, *montage.encoding])
    check(made.returncode == 0, f"quiltra-montage failed: {made.stderr}")


def tile_paths(directory):
    # Byte order of names, as quiltra takes them.
    return sorted(glob.glob(os.path.join(directory, "*.tif*")), key=os.fsencode)


def read_tile(path):
    with tifffile.TiffFile(path) as tif:
        return [page.asarray() for page in tif.pages]


def reference_tiles(tools, montage, directory, scratch):
    """The tiles' pages as tifffile reads them. tifffile decodes LZW only with
    imagecodecs, which Debian lacks; those montages are read from an
    uncompressed twin, which the generator cuts from the same image."""
    try:
        return [read_tile(path) for path in tile_paths(directory)]
    except ValueError as error:
        if "imagecodecs" not in str(error):
            raise
    generate(tools, dataclasses.replace(montage, encoding=()), scratch)
    return [read_tile(path) for path in tile_paths(scratch)]


def expected_stack(tiles, grid):
    """The stitched stack as (pages, rows, columns): the mosaic turned a quarter
    turn counter-clockwise, tile n in cell (n % X, n / X), the larger sample
    winning; pages and pitch from the first tile."""
    x_size, y_size, overlap = grid
    height, width = tiles[0][0].shape
    step_x = (100 - overlap) * width // 100
    step_y = (100 - overlap) * height // 100
    mosaic_width = width + step_x * (x_size - 1)
    mosaic_height = height + step_y * (y_size - 1)
    stack = np.zeros((len(tiles[0]), mosaic_width, mosaic_height), np.uint16)
    for n, pages in enumerate(tiles):
        x_pos, y_pos = n % x_size, n // x_size
        # Sample (column l, row k) goes to row mosaic_width-1-(step_x*(X-1-x_pos)+l),
        # column step_y*(Y-1-y_pos)+k.
        row = mosaic_width - width - step_x * (x_size - 1 - x_pos)
        column = step_y * (y_size - 1 - y_pos)
        for p, page in enumerate(pages[:len(stack)]):
            assert page.shape == (height, width), "these fixtures keep one tile size"
            area = stack[p, row:row + width, column:column + height]
            np.maximum(area, page.T[::-1, :], out=area)
    return stack


def description(pages):
    return f"ImageJ=(null)\nimages={pages}\nslices={pages}\n"


def stitch(tools, in_dir, out_path, grid, explicit):
    """Runs quiltra; without `explicit` it must find the grid in montage.txt."""
    args = [tools.quiltra, out_path, in_dir, *(grid if explicit else ())]
    done = run(args)
    check(done.returncode == 0, f"quiltra exited {done.returncode}: {done.stdout}{done.stderr}")
    first = done.stdout.split("\n", 1)[0]
    check(first == "X={}, Y={}, overlap={}".format(*grid), f"quiltra printed {first!r}")


@dataclasses.dataclass
class Stitched:
    path: str        # the stack, alone in its folder
    expected: object
    first_tile: list


def stitch_montage(tools, montage, root):
    os.makedirs(root)
    tiles_dir = os.path.join(root, "tiles")
    generate(tools, montage, tiles_dir)
    tiles = reference_tiles(tools, montage, tiles_dir, os.path.join(root, "twin"))
    os.makedirs(os.path.join(root, "stack"))
    path = os.path.join(root, "stack", "stack.tif")
    stitch(tools, tiles_dir, path, montage.grid, explicit=False)
    return Stitched(path, expected_stack(tiles, montage.grid), tiles[0])


@contextlib.contextmanager
def tifffile_complaints():
    """Collects what tifffile logs or warns while reading."""
    heard = []

    class Keep(logging.Handler):
        def emit(self, record):
            heard.append(record.getMessage())

    logger = logging.getLogger("tifffile")
    handler = Keep(logging.WARNING)
    logger.addHandler(handler)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield heard
        heard.extend(str(w.message) for w in caught)
    finally:
        logger.removeHandler(handler)


# --- libtiff: tiffdump for the file's structure, tiffinfo for decoded pages ---

TAGS = [254, 256, 257, 258, 262, 270, 273, 277, 278, 279]


def libtiff_case(tools, montage, root, notes):
    stack = stitch_montage(tools, montage, root)
    pages, length, width = stack.expected.shape
    text = description(pages)

    dump = run([tools.tiffdump, stack.path])
    check(dump.returncode == 0 and not dump.stderr, f"tiffdump: {dump.stderr}")
    check("Magic: 0x4949 <little-endian> Version: 0x2a <ClassicTIFF>" in dump.stdout,
          "not a little-endian classic TIFF")
    directories = re.split(r"^Directory \d+: .*$", dump.stdout, flags=re.M)[1:]
    check(len(directories) == pages, f"tiffdump lists {len(directories)} directories")
    for d, listing in enumerate(directories):
        tags = re.findall(r"^\w+ \((\d+)\) \w+ \(\d+\) (\d+)<", listing, re.M)
        check([int(t) for t, _ in tags] == TAGS, f"directory {d} tags {tags}")
        check(int(dict(tags)["270"]) == len(text), f"directory {d} description count")

    info = run([tools.tiffinfo, "-d", stack.path])
    check(info.returncode == 0, f"tiffinfo exited {info.returncode}: {info.stderr}")
    said = set(info.stderr.splitlines())
    check(said <= {KNOWN_LIBTIFF_WARNING}, f"libtiff said: {sorted(said)}")
    notes.update(said)
    blocks = info.stdout.split("TIFF Directory at offset ")[1:]
    check(len(blocks) == pages, f"tiffinfo shows {len(blocks)} pages")
    for p, block in enumerate(blocks):
        for line in (f"Image Width: {width} Image Length: {length}", "Bits/Sample: 16",
                     "Compression Scheme: None", "Photometric Interpretation: min-is-black",
                     "Samples/Pixel: 1", f"Rows/Strip: {length}", f"ImageDescription: {text}"):
            check(f"  {line}" in block, f"page {p} lacks {line!r}")
        # Hex lines, broken at each row; a row that fills its last line is
        # followed by an empty one.
        strips = re.findall(r"^Strip \d+:\n((?:(?: [0-9a-f]{2})*\n)+)", block, re.M)
        check(len(strips) == 1, f"page {p} has {len(strips)} strips")
        # libtiff hands decoded samples over in this machine's byte order.
        samples = np.frombuffer(bytes.fromhex(strips[0]), dtype="=u2")
        check(np.array_equal(samples, stack.expected[p].ravel()), f"page {p} samples differ")


# --- tifffile ---

def tifffile_case(tools, montage, root, notes):
    stack = stitch_montage(tools, montage, root)
    pages, length, width = stack.expected.shape
    with tifffile_complaints() as heard:
        with tifffile.TiffFile(stack.path) as tif:
            check(tif.byteorder == "<" and not tif.is_bigtiff, "not little-endian classic")
            check(tif.is_imagej, "not taken as an ImageJ file")
            meta = tif.imagej_metadata or {}
            check(meta.get("images") == pages and meta.get("slices") == pages,
                  f"ImageJ metadata {meta}")
            check(len(tif.pages) == pages, f"{len(tif.pages)} pages")
            check(len(tif.series) == 1, f"{len(tif.series)} series")
            series = tif.series[0]
            shape = (pages, length, width) if pages > 1 else (length, width)
            check(series.shape == shape and series.dtype == np.uint16,
                  f"series {series.shape} {series.dtype}")
            # An ImageJ series is read as one run from the first page...
            whole = series.asarray().reshape(stack.expected.shape)
            check(np.array_equal(whole, stack.expected), "series samples differ")
            # ...so each page is also read through its own directory.
            for p, page in enumerate(tif.pages):
                check((page.compression, page.photometric, page.samplesperpixel,
                       page.bitspersample) == (1, 1, 1, 16), f"page {p} encoding")
                check(np.array_equal(page.asarray(), stack.expected[p]), f"page {p} differs")
                last = stack.first_tile[p][-1, -1]
                check(page.asarray()[0, -1] == last,
                      f"page {p}: top-right corner is not the first tile's last sample")
    check(not heard, f"tifffile said: {heard}")


# --- ImageJ: one Java run reads every stack ---

def imagej_points(stack):
    """(x, y) = (column, row): the stack's corners, the corners of the first
    tile's area (whose first row is its left column) and the centre."""
    _, rows, columns = stack.expected.shape
    tile_height, tile_width = stack.first_tile[0].shape
    left = columns - tile_height
    return [(0, 0), (columns - 1, 0), (0, rows - 1), (columns - 1, rows - 1),
            (left, 0), (left, tile_width - 1), (columns - 1, tile_width - 1),
            (columns // 2, rows // 2)]


def checksum(page):
    y, x = np.indices(page.shape)
    return int((page.astype(np.int64) * ((7 * x + 13 * y) % 101 + 1)).sum())


def imagej_read(tools, stacks, root):
    """ImageJ's report on each stack, as lists of output lines by stack index."""
    listing = os.path.join(root, "stacks.txt")
    with open(listing, "w", encoding="utf-8") as out:
        for stack in stacks:
            points = " ".join(f"{x},{y}" for x, y in imagej_points(stack))
            out.write(f"{os.path.dirname(stack.path)}\t{points}\n")
    macro = os.path.join(os.path.dirname(os.path.abspath(__file__)), "read_stacks.ijm")
    # Headless, with its preferences kept out of the real home directory.
    done = run([tools.java, "-Djava.awt.headless=true", f"-Duser.home={root}", "-jar",
                tools.ij_jar, "-batch", macro, listing])
    lines = done.stdout.splitlines()
    check("done" in lines, f"ImageJ stopped early (status {done.returncode}):\n"
          f"{done.stdout[-2000:]}{done.stderr[-3000:]}")
    reports, current = {}, None
    for line in lines[:lines.index("done")]:
        if line.startswith("stack "):
            current = reports.setdefault(int(line.split()[1]), [])
        if current is not None:
            current.append(line)
    return reports, done.stderr.strip()


def imagej_check(stack, report):
    check(report, "ImageJ printed nothing about it")
    pages, rows, columns = stack.expected.shape
    # width height channels slices frames nSlices bitDepth
    header = [int(v) for v in report[0].split()[2:]]
    check(header == [columns, rows, 1, pages, 1, pages, 16], f"ImageJ saw {report[0]!r}")
    # ImageJ drops the final line break.
    text = description(pages).rstrip("\n").replace("\n", "|")
    check(report[1] == f"description {text}", f"ImageJ description {report[1]!r}")
    slices = report[2:]
    check(len(slices) == pages, f"{len(slices)} slices reported")
    for p, line in enumerate(slices):
        page = stack.expected[p]
        want = [p + 1, checksum(page)] + [int(page[y, x]) for x, y in imagej_points(stack)]
        got = [int(float(v)) for v in line.split()[1:]]
        check(got == want, f"slice {p + 1}: ImageJ {got}, expected {want}")


# --- tiles from other writers ---

SOURCE = Montage("source", pages=3)

# (name, tiffcp options, what the converted tile must be)
TIFFCP = (
    ("tiffcp LZW with predictor", ["-c", "lzw:2"],
     lambda t, p: p.compression == 5 and p.predictor == 2),
    ("tiffcp deflate", ["-c", "zip"], lambda t, p: p.compression in (8, 32946)),
    ("tiffcp deflate with predictor", ["-c", "zip:2"],
     lambda t, p: p.compression in (8, 32946) and p.predictor == 2),
    ("tiffcp PackBits", ["-c", "packbits"], lambda t, p: p.compression == 32773),
    ("tiffcp 16 x 16 tiles", ["-t", "-w", "16", "-l", "16"],
     lambda t, p: p.is_tiled and (p.tilewidth, p.tilelength) == (16, 16)),
    ("tiffcp big-endian", ["-B"], lambda t, p: t.byteorder == ">"),
    ("tiffcp BigTIFF", ["-8"], lambda t, p: t.is_bigtiff),
    ("tiffcp strips of 3 rows", ["-r", "3"], lambda t, p: len(p.dataoffsets) == 16),
    ("tiffcp big-endian BigTIFF LZW 32 x 32 tiles",
     ["-B", "-8", "-c", "lzw:2", "-t", "-w", "32", "-l", "32"],
     lambda t, p: t.byteorder == ">" and t.is_bigtiff and p.is_tiled and p.compression == 5),
)

# (name, tifffile.imwrite options, pages of each tile)
TIFFFILE_WRITES = (
    ("tifffile multi-page", {}, [3] * 6),
    ("tifffile big-endian", {"byteorder": ">"}, [3] * 6),
    ("tifffile BigTIFF", {"bigtiff": True}, [3] * 6),
    ("tifffile deflate with predictor", {"compression": "zlib", "predictor": True}, [3] * 6),
    ("tifffile big-endian 16 x 16 tiles", {"byteorder": ">", "tile": (16, 16)}, [3] * 6),
    ("tifffile strips of 5 rows", {"rowsperstrip": 5}, [3] * 6),
    ("tifffile ImageJ hyperstacks", {"imagej": True}, [3] * 6),
    ("tifffile single pages", {}, [1] * 6),
    # Later tiles with fewer pages leave those pages to the others.
    ("tifffile page counts 3 1 2 3 1 2", {}, [3, 1, 2, 3, 1, 2]),
)


def stitch_and_compare(tools, in_dir, out_path, tiles):
    stitch(tools, in_dir, out_path, SOURCE.grid, explicit=True)
    expected = expected_stack(tiles, SOURCE.grid)
    with tifffile_complaints() as heard:
        got = tifffile.imread(out_path)
    check(not heard, f"tifffile said: {heard}")
    check(got.size == expected.size and np.array_equal(got.reshape(expected.shape), expected),
          "stitched stack differs")


def tiffcp_case(tools, source_dir, tiles, root, options, converted):
    os.makedirs(os.path.join(root, "tiles"))
    for path in tile_paths(source_dir):
        made = run([tools.tiffcp, *options, path,
                    os.path.join(root, "tiles", os.path.basename(path))])
        check(made.returncode == 0, f"tiffcp failed: {made.stderr}")
    with tifffile.TiffFile(tile_paths(os.path.join(root, "tiles"))[0]) as tif:
        check(len(tif.pages) == SOURCE.pages and converted(tif, tif.pages[0]),
              "tiffcp did not write what the case is about")
    stitch_and_compare(tools, os.path.join(root, "tiles"), os.path.join(root, "out.tif"), tiles)


def tifffile_write_case(tools, tiles, root, options, counts):
    os.makedirs(os.path.join(root, "tiles"))
    written = []
    for n, count in enumerate(counts):
        pages = tiles[n][:count]
        data = np.stack(pages) if count > 1 else pages[0]
        extra = {} if options.get("imagej") else {"photometric": "minisblack"}
        tifffile.imwrite(os.path.join(root, "tiles", f"t{n:02d}.tif"), data, **extra, **options)
        written.append(pages)
    stitch_and_compare(tools, os.path.join(root, "tiles"), os.path.join(root, "out.tif"),
                       written)


# --- groups ---

def reader_cases(tools, root, notes, case):
    return [(m.name, lambda m=m, i=i: case(tools, m, os.path.join(root, f"{i:02d}"), notes))
            for i, m in enumerate(STACKS)]


def imagej_cases(tools, root, notes):
    stacks = [stitch_montage(tools, m, os.path.join(root, f"{i:02d}"))
              for i, m in enumerate(STACKS)]
    reports, said = imagej_read(tools, stacks, root)
    if said:
        notes.add(f"ImageJ said on standard error: {said}")
    return [(m.name, lambda i=i: imagej_check(stacks[i], reports.get(i)))
            for i, m in enumerate(STACKS)]


def writer_cases(tools, root, _notes):
    source_dir = os.path.join(root, "source")
    generate(tools, SOURCE, source_dir)
    tiles = [read_tile(path) for path in tile_paths(source_dir)]
    cases = [(name, lambda i=i, o=o, c=c: tiffcp_case(tools, source_dir, tiles,
                                                       os.path.join(root, f"cp{i:02d}"), o, c))
             for i, (name, o, c) in enumerate(TIFFCP)]
    cases += [(name, lambda i=i, o=o, c=c: tifffile_write_case(tools, tiles,
                                                               os.path.join(root, f"tf{i:02d}"),
                                                               o, c))
              for i, (name, o, c) in enumerate(TIFFFILE_WRITES)]
    return cases


class Skipped(Exception):
    pass


def pillow_case(tools, tiles, root, mode, options):
    from PIL import Image
    os.makedirs(os.path.join(root, "tiles"))
    written = []
    for n, pages in enumerate(tiles):
        # Pillow writes one page per file here; the montage is of first pages.
        page = pages[0].astype(">u2" if mode == "I;16B" else "<u2")
        path = os.path.join(root, "tiles", f"t{n:02d}.tif")
        Image.fromarray(page, mode).save(path, **options)
        with tifffile.TiffFile(path) as tif:
            check(277 not in tif.pages[0].tags, "Pillow wrote SamplesPerPixel after all")
        written.append([pages[0]])
    stitch_and_compare(tools, os.path.join(root, "tiles"), os.path.join(root, "out.tif"),
                       written)


def pillow_cases(tools, root, _notes):
    try:
        import PIL  # noqa: F401
    except ImportError as missing:
        raise Skipped(str(missing))
    source_dir = os.path.join(root, "source")
    generate(tools, SOURCE, source_dir)
    tiles = [read_tile(path) for path in tile_paths(source_dir)]
    variants = (
        ("Pillow I;16, uncompressed", "I;16", {}),
        ("Pillow I;16, LZW", "I;16", {"compression": "tiff_lzw"}),
        ("Pillow I;16B, uncompressed", "I;16B", {}),
    )
    return [(name, lambda i=i, m=m, o=o: pillow_case(tools, tiles,
                                                     os.path.join(root, f"pil{i:02d}"), m, o))
            for i, (name, m, o) in enumerate(variants)]


def skimage_case(tools, data_dir, root):
    """Debian's scikit-image ships two 16-bit grey chessboards with only eight
    tags (no SamplesPerPixel), one in each byte order: stitched as they are."""
    names = ("chessboard_GRAY_U16.tif", "chessboard_GRAY_U16B.tif")
    tiles_dir = os.path.join(root, "tiles")
    os.makedirs(tiles_dir)
    for name in names:
        shutil.copy(os.path.join(data_dir, name), tiles_dir)
    tiles = [read_tile(path) for path in tile_paths(tiles_dir)]
    check(all(tile[0].dtype == np.uint16 and tile[0].ndim == 2 for tile in tiles),
          "the chessboards are not 16-bit grey")
    out_path = os.path.join(root, "out.tif")
    stitch(tools, tiles_dir, out_path, (2, 1, 10), explicit=True)
    expected = expected_stack(tiles, (2, 1, 10))
    got = tifffile.imread(out_path)
    check(np.array_equal(got.reshape(expected.shape), expected), "stitched stack differs")


def skimage_cases(tools, root, _notes):
    try:
        import skimage
    except ImportError as missing:
        raise Skipped(f"{missing} (Debian package python3-skimage)")
    data_dir = os.path.join(os.path.dirname(skimage.__file__), "data")
    if not os.path.isfile(os.path.join(data_dir, "chessboard_GRAY_U16B.tif")):
        raise Skipped(f"no chessboard_GRAY_U16B.tif in {data_dir}")
    return [("scikit-image chessboards, 2 x 1, overlap 10",
             lambda: skimage_case(tools, data_dir, os.path.join(root, "chess")))]


GROUPS = {
    "pillow": ((), pillow_cases),
    "skimage": ((), skimage_cases),
    "libtiff": (("tiffinfo", "tiffdump"),
                lambda tools, root, notes: reader_cases(tools, root, notes, libtiff_case)),
    "tifffile": ((), lambda tools, root, notes: reader_cases(tools, root, notes, tifffile_case)),
    "imagej": (("java", "ij_jar"), imagej_cases),
    "writers": (("tiffcp",), writer_cases),
}


def run_cases(group, prefix, make_cases, skipped=(Skipped,), notes=None):
    """Makes a group's cases in a fresh temporary directory and runs each,
    going on past a failure; prints a line a case and returns the status."""
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        try:
            cases = make_cases(root)
        except skipped as why:
            print(f"skipped: {why}")
            return SKIP
        except CaseFailure as failure:
            print(f"FAIL  preparing the {group} cases: {failure}")
            return 1
        for name, case in cases:
            try:
                case()
                passed += 1
                print(f"ok    {name}")
            except CaseFailure as failure:
                failed += 1
                print(f"FAIL  {name}: {failure}")
            except Exception:  # a fault in a reader or here: report it, go on
                failed += 1
                print(f"FAIL  {name}:\n{traceback.format_exc()}")
    for note in sorted(notes or ()):
        print(f"note: {note}")
    print(f"{group}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def group_and_tools(description, groups, names, built=()):
    """The group named on the command line, its tools (--NAME for each of
    names) and its case maker; the maker is None, the reason printed, when a
    tool the group needs is missing. Each of `built` must name a program."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("group", choices=sorted(groups))
    for name in names:
        parser.add_argument("--" + name.replace("_", "-"), dest=name)
    tools = parser.parse_args()
    needs, make_cases = groups[tools.group]
    for name in built:
        if not tools.__dict__[name] or not os.access(tools.__dict__[name], os.X_OK):
            parser.error(f"--{name} must name the built program")
    for name in needs:
        value = tools.__dict__[name]
        if not value or not (os.path.isfile(value) if name == "ij_jar" else shutil.which(value)):
            print(f"skipped: {name.replace('_', '.')} not available")
            return tools, None
    return tools, make_cases


def main():
    tools, make_cases = group_and_tools(
        __doc__.split("\n\n")[0], GROUPS,
        ("quiltra", "montage", "tiffinfo", "tiffdump", "tiffcp", "java", "ij_jar"),
        built=("quiltra", "montage"))
    if make_cases is None:
        return SKIP

    notes = set()
    return run_cases(tools.group, "quiltra-interop-", lambda root: make_cases(tools, root, notes),
                     notes=notes)

if __name__ == "__main__":
    sys.exit(main())

"""OME-Zarr stores read by other programs.

A small program (quiltra-zarr-sample) writes stores through Quiltra's
OME-Zarr writer from a synthetic stack, handing it bands in random order as
the stitch does; python3-zarr and GDAL's Zarr driver read every level back.
Each level must equal a model worked out here in numpy: level 0 the
synthetic stack, each next level the 2 x 2 maximum of the one above (one or
two samples at an odd edge), z never reduced.

usage: check_zarr_readers.py GROUP --writer PATH
GROUP is zarr or gdal. Exit status 0 when every case passed, 1 when one
failed, 77 (CTest's skip) when the reader is missing.
"""

import argparse
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import traceback

SKIP = 77

try:
    import numpy as np
except ImportError as missing:
    print(f"skipped: {missing} (Debian package python3-numpy)")
    sys.exit(SKIP)


class CaseFailure(Exception):
    pass


class Skipped(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailure(message)


@dataclasses.dataclass(frozen=True)
class Store:
    name: str
    width: int
    height: int
    pages: int
    channels: int = 0
    chunk: tuple = (1024, 1024)  # rows, columns
    levels: int = 1
    compression: str = "none"
    pixel_size: tuple = ()       # SIZE[UNIT], then the z step


STORES = (
    Store("1 page, 1 level, one chunk", 40, 30, 1),
    Store("odd size, 2 pages, 3 levels, edge chunks", 77, 53, 2, chunk=(16, 32), levels=3),
    Store("zstd, 4 levels down to 10 x 7", 77, 53, 3, chunk=(8, 8), levels=4,
          compression="zstd"),
    Store("2 channels of 3 z, 0.65 um, z step 2 um", 45, 38, 6, channels=2, chunk=(16, 16),
          levels=2, pixel_size=("0.65um", "2um")),
    Store("down to 1 x 1, 650 nm", 9, 5, 2, chunk=(4, 4), levels=5, compression="zstd",
          pixel_size=("650nm",)),
)


def sample_at(pages, height, width):
    """The samples quiltra-zarr-sample writes: (pages, rows, columns)."""
    p, y, x = np.meshgrid(np.arange(pages, dtype=np.uint32), np.arange(height, dtype=np.uint32),
                          np.arange(width, dtype=np.uint32), indexing="ij")
    with np.errstate(over="ignore"):
        v = (p * np.uint32(73856093)) ^ (y * np.uint32(19349663)) ^ (x * np.uint32(83492791))
        v = (v ^ (v >> np.uint32(13))) * np.uint32(0x5bd1e995)
        v ^= v >> np.uint32(15)
    return (v & np.uint32(0xFFFF)).astype(np.uint16)


def halved(planes):
    """Each sample the largest of the 2 x 2 it covers: odd edges padded with
    0, which no maximum of unsigned samples can pick over a real one."""
    *lead, height, width = planes.shape
    padded = np.zeros((*lead, height + height % 2, width + width % 2), planes.dtype)
    padded[..., :height, :width] = planes
    blocks = padded.reshape(*lead, padded.shape[-2] // 2, 2, padded.shape[-1] // 2, 2)
    return blocks.max(axis=(-3, -1))


def model_levels(store):
    stack = sample_at(store.pages, store.height, store.width)
    if store.channels:
        # Page p is channel p % C of z p // C.
        z = store.pages // store.channels
        stack = stack.reshape(z, store.channels, store.height, store.width).transpose(1, 0, 2, 3)
    levels = [stack]
    for _ in range(1, store.levels):
        levels.append(halved(levels[-1]))
    return levels


def write_store(tools, store, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    args = [tools.writer, path, store.width, store.height, store.pages, store.channels,
            store.chunk[0], store.chunk[1], store.levels, store.compression, *store.pixel_size]
    made = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120,
                          check=False)
    check(made.returncode == 0, f"quiltra-zarr-sample failed: {made.stderr}")


def expected_axes(store):
    names = (["c"] if store.channels else []) + ["z", "y", "x"]
    return names


def check_metadata(store, attributes):
    multiscale = attributes["multiscales"][0]
    check(multiscale["version"] == "0.4", f"version {multiscale['version']!r}")
    names = [axis["name"] for axis in multiscale["axes"]]
    check(names == expected_axes(store), f"axes {names}")
    units = {axis["name"]: axis.get("unit") for axis in multiscale["axes"]}
    size = {"0.65um": (0.65, "micrometer"), "650nm": (650.0, "nanometer")}
    pixel, unit = size[store.pixel_size[0]] if store.pixel_size else (1.0, None)
    check(units["x"] == unit and units["y"] == unit, f"units {units}")
    z_step = 2.0 if len(store.pixel_size) > 1 else 1.0
    for level, dataset in enumerate(multiscale["datasets"]):
        check(dataset["path"] == str(level), f"dataset path {dataset['path']!r}")
        scale = dataset["coordinateTransformations"][0]["scale"]
        want = ([1.0] if store.channels else []) + [z_step, pixel * 2 ** level,
                                                    pixel * 2 ** level]
        check(np.allclose(scale, want), f"level {level} scale {scale}, not {want}")
    check(len(multiscale["datasets"]) == store.levels, "datasets missing")
    check(isinstance(attributes.get("quiltra"), dict), "no quiltra marker")


def compare(level, got, want):
    check(got.dtype == np.uint16, f"level {level}: dtype {got.dtype}")
    check(got.shape == want.shape, f"level {level}: shape {got.shape}, not {want.shape}")
    wrong = int(np.count_nonzero(got != want))
    check(wrong == 0, f"level {level}: {wrong} samples differ from the model")


def zarr_case(tools, store, root):
    import zarr
    path = os.path.join(root, "store.zarr")
    write_store(tools, store, path)
    group = zarr.open_group(path, mode="r")
    check_metadata(store, group.attrs.asdict())
    for level, want in enumerate(model_levels(store)):
        array = group[str(level)]
        check(array.chunks[-2:] == tuple(store.chunk), f"level {level}: chunks {array.chunks}")
        compare(level, array[...], want)


def gdal_case(tools, store, root):
    from osgeo import gdal
    path = os.path.join(root, "store.zarr")
    write_store(tools, store, path)
    dataset = gdal.OpenEx(path, gdal.OF_MULTIDIM_RASTER)
    check(dataset is not None, f"GDAL cannot open the store: {gdal.GetLastErrorMsg()}")
    group = dataset.GetRootGroup()
    # GDAL keeps the root .zattrs as the group's attributes.
    with open(os.path.join(path, ".zattrs"), encoding="utf-8") as attributes:
        check_metadata(store, json.load(attributes))
    names = sorted(group.GetMDArrayNames(), key=int)
    check(names == [str(n) for n in range(store.levels)], f"GDAL sees the arrays {names}")
    for level, want in enumerate(model_levels(store)):
        array = group.OpenMDArray(str(level))
        check(array is not None, f"level {level}: {gdal.GetLastErrorMsg()}")
        compare(level, array.ReadAsArray(), want)


def zarr_cases(tools, root):
    try:
        import zarr  # noqa: F401
    except ImportError as missing:
        raise Skipped(f"{missing} (Debian package python3-zarr)")
    return [(s.name, lambda s=s, i=i: zarr_case(tools, s, os.path.join(root, f"{i:02d}")))
            for i, s in enumerate(STORES)]


def gdal_cases(tools, root):
    try:
        from osgeo import gdal
    except ImportError as missing:
        raise Skipped(f"{missing} (Debian package python3-gdal)")
    gdal.UseExceptions()
    if gdal.GetDriverByName("Zarr") is None:
        raise Skipped(f"GDAL {gdal.__version__} has no Zarr driver")
    return [(s.name, lambda s=s, i=i: gdal_case(tools, s, os.path.join(root, f"{i:02d}")))
            for i, s in enumerate(STORES)]


GROUPS = {"zarr": zarr_cases, "gdal": gdal_cases}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("group", choices=sorted(GROUPS))
    parser.add_argument("--writer", required=True)
    tools = parser.parse_args()
    if not os.access(tools.writer, os.X_OK):
        parser.error("--writer must name the built quiltra-zarr-sample")
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="quiltra-interop-zarr-") as root:
        try:
            cases = GROUPS[tools.group](tools, root)
        except Skipped as why:
            print(f"skipped: {why}")
            return SKIP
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
    print(f"{tools.group}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

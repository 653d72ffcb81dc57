#!/usr/bin/env bash
# From a fresh clone to a stitched stack: installs what is missing, builds,
# generates a small synthetic montage and stitches it from its directory alone.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_deps.sh
# The test setting is left as it is, so this and scripts/test.sh share build/
# in either order.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target quiltra quiltra-montage >/dev/null

rm -rf demo && mkdir demo
build/tools/quiltra-montage demo/tiles --grid 4 3 --tile 256 256 --pages 3 --overlap 10
# Two arguments: the grid and the overlap come from demo/tiles/montage.txt.
build/quiltra demo/stack.tif demo/tiles

echo
echo "Stitched stack: $(pwd)/demo/stack.tif"
echo "Open it in ImageJ or Fiji (File > Open, or: imagej demo/stack.tif): 3 slices,"
echo "the mosaic turned a quarter turn counter-clockwise."

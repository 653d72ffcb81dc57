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
# Each tile carries its number, so that order and turn show in a viewer.
build/tools/quiltra-montage demo/tiles --grid 4 3 --tile 256 256 --pages 3 --overlap 10 --mark
# Two arguments: the grid and the overlap come from demo/tiles/montage.txt.
build/quiltra demo/stack.tif demo/tiles

cat <<TEXT

Stitched stack: $(pwd)/demo/stack.tif
Open it in ImageJ or Fiji (File > Open, or: imagej demo/stack.tif): 3 slices of
rings, each tile's number on a black box. A tile file on its own (say
demo/tiles/tile_0001.tif) shows its number upright: in the tiles' own frame
tile 0 is the bottom-right corner of the specimen, the next tile of a grid row
lies to its left, the next grid row above. The stack is that mosaic turned a
quarter turn counter-clockwise, so the numbers lie on their side, their tops
pointing left, in these places:

   8  4  0     tile 0 in the top-right corner,
   9  5  1     the tiles of a grid row downward,
  10  6  2     the grid rows leftward
  11  7  3
TEXT

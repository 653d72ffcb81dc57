// The pixel size a tile states, for --pixel-size tiles: an ImageJ
// description's `unit=` with the XResolution tag (pixels per unit), an
// OME-XML description's PhysicalSizeX and PhysicalSizeXUnit, or the
// XResolution tag with a ResolutionUnit of inch or centimetre. X is taken for
// both axes, as the stack's pixels are square for every reader here.
#pragma once

#include <string>

#include "stack/pixel_size.h"

// False with the reason in `reason` when the tile cannot be read or states
// no pixel size.
bool readTilePixelSize(const std::string& path, PixelSize& size, std::string& reason);

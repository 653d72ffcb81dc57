// Opens a tile for reading through libtiff. Only a regular file is a tile: a
// FIFO, socket or device named like one is refused without blocking on it.
#pragma once

#include <string>

#include "mosaic/tiff_handle.h"

// Empty when the entry is no regular file or libtiff cannot read it as TIFF;
// then `whyNot`, when given, says which in a few words.
TiffHandle openTile(const std::string& path, std::string* whyNot = nullptr);

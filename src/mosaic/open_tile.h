// Opens a tile for reading through libtiff. Only a regular file is a tile: a
// FIFO, socket or device named like one is refused without blocking on it.
#pragma once

#include <sys/types.h>
#include <tiffio.h>

#include <string>
#include <vector>

#include "mosaic/tiff_handle.h"

// Why a tile could not be opened.
enum class OpenFailure {
    kNone,
    kSystem,      // open or fstat failed: `osError` is the errno
    kNotRegular,  // a directory, FIFO, socket or device: `fileType` is its S_IFMT bits
    kNotTiff,     // libtiff cannot read it as TIFF
    kNoMemory,    // libtiff could not get the memory to open it
};

struct OpenError {
    OpenFailure failure = OpenFailure::kNone;
    int osError = 0;
    mode_t fileType = 0;
    std::string reason;  // kNotTiff: what the file holds instead
};

// The failure in a few words, the OS's own where it gave some.
std::string openErrorReason(const OpenError& error);

// True when the failure is a shortage of the process's resources (memory,
// descriptors) rather than anything about the file.
bool openShortOfMemory(const OpenError& error);
bool openShortOfDescriptors(const OpenError& error);

// One of libtiff's error reports, as libtiff would have printed it.
struct HeldReport {
    bool hasModule = false;
    std::string module;
    std::string text;
};
using HeldReports = std::vector<HeldReport>;

// Empty when the entry is no regular file or libtiff cannot read it as TIFF;
// then `error`, when given, says why. With `held`, libtiff's error reports
// about the tile go there instead of to standard error (a tile checked on
// another thread, reported later in turn), until stopHoldingReports; `held`
// must outlive the holding. A report that cannot be held for want of memory
// counts as a memory shortage of the tile (tileMemoryShort).
TiffHandle openTile(const std::string& path, OpenError* error = nullptr,
                    HeldReports* held = nullptr);

// From now on the tile's reports are printed as they come.
void stopHoldingReports(TIFF* tif);

// Prints held reports through libtiff's error handler, as they would have
// been printed when they were made.
void printHeldReports(const HeldReports& held);

// libtiff reports every failure of its own, memory included, the same way;
// the tile's handle tells the two apart: true when libtiff has failed to get
// memory for it since the flag was last cleared.
bool tileMemoryShort(TIFF* tif);
void clearTileMemoryShort(TIFF* tif);

// Exit statuses and the fixed message texts, read together in one place.
#pragma once

enum ExitStatus : int {
    kStatusSuccess = 0,
    kStatusUsageOrUnsupported = 1,
    kStatusCannotOpenInput = 2,  // a tile, or the input directory
    kStatusOutOfMemory = 3,
    kStatusOutputFailed = 4,
    kStatusDamagedTiles = 5,  // the stack was written, but some tile data could not be read
};

// Kept for the places that mean a tile in particular.
inline constexpr ExitStatus kStatusCannotOpenTile = kStatusCannotOpenInput;

namespace message {
// Standard output, unless marked otherwise.
inline constexpr char kUsage[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";
inline constexpr char kSettings[] = "X=%d, Y=%d, overlap=%d\n";
inline constexpr char kProgressPrefix[] = "process...";
inline constexpr char kInputDirectory[] = "error on open input directory\n";
inline constexpr char kUnsupportedGrid[] = "unsupported grid settings\n";
inline constexpr char kOpenTile[] = "error on open tiff\n";
inline constexpr char kTileTag[] = "error in tiff tag\n";
inline constexpr char kBitsPerSample[] = "unsupported BitsPerSample %d\n";
inline constexpr char kSamplesPerPixel[] = "unsupported SamplePerPixel %d\n";
inline constexpr char kStackSize[] = "unsupported stack size\n";
inline constexpr char kOutputWrite[] = "error on write output\n";
// Standard error.
inline constexpr char kOutOfMemory[] = "memory allocation error.\n";
// The output names one of the tiles: output path, tile path.
inline constexpr char kOutputIsTile[] = "quiltra: %s: the output is the tile %s\n";
// An existing output this run may not replace: output path, "what: why".
inline constexpr char kOutputRefused[] = "quiltra: %s: %s\n";
// A stack past the classic TIFF offsets: its page count.
inline constexpr char kOnlyFirstIfd[] =
    "quiltra: note: the stack is larger than 4 GiB, so only its first page has a TIFF "
    "directory: ImageJ and ImageJ-aware readers (tifffile, imageio) see all %d pages, "
    "libtiff-based readers only the first\n";
// The stitch could not open a tile for want of descriptors, even on one
// thread: the limit, the descriptors open.
inline constexpr char kTooFewDescriptors[] =
    "quiltra: too few file descriptors: the limit is %lld, %lld are open (ulimit -n)\n";
// A tile page whose landing rows could not all be read: path, page from 1, rows.
inline constexpr char kDamagedPage[] = "quiltra: %s: page %lld: %llu rows could not be read\n";
// A tile whose chain of pages breaks: path, then either the stack pages it
// should have filled (first, last) or the last page read, then why.
inline constexpr char kMissingPages[] = "quiltra: %s: pages %lld to %lld: missing: %s\n";
inline constexpr char kMissingPage[] = "quiltra: %s: page %lld: missing: %s\n";
inline constexpr char kChainBreaks[] = "quiltra: %s: the page chain breaks after page %lld: %s\n";
// Why, with the byte offsets: the next directory's and the file's size.
inline constexpr char kNextPastEnd[] =
    "the next directory, at byte %llu, lies past the end of the file (%llu bytes)";
inline constexpr char kNextCut[] =
    "the next directory, at byte %llu, runs past the end of the file (%llu bytes)";
inline constexpr char kNextUnreadable[] = "the next directory, at byte %llu, cannot be read";
// The last page read, its directory and the file's size.
inline constexpr char kLastCut[] =
    "page %lld's directory, at byte %llu, is cut short by the end of the file (%llu bytes)";
// The first tile fixes the page count: how many it has.
inline constexpr char kStackPages[] = "; the stack has %lld pages";
// A tile that was no longer the file checked when it was read: its path.
inline constexpr char kTileChanged[] =
    "quiltra: %s: changed since it was checked: read as it is now\n";
}  // namespace message

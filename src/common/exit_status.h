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

// Standard error, beside a refusal's fixed message above: which file, what it
// is and what is accepted, one line each.
namespace reason {
// The option's word and what is wrong with it.
inline constexpr char kBadOption[] =
    "quiltra: %s (options come before OUTPUT and -- ends them: an OUTPUT that begins with - "
    "follows --)\n";
inline constexpr char kTooFewPositionals[] =
    "quiltra: OUTPUT and INPUTDIR must follow the options\n";
// INPUTDIR, the OS's words.
inline constexpr char kInputDirectory[] = "quiltra: %s: cannot list the input directory: %s\n";
// Grid settings: where they came from, the values out of range.
inline constexpr char kGridRule[] = "X_SIZE and Y_SIZE must be 1 or more, OVERLAP 100 or less";
inline constexpr char kGridFromArguments[] = "quiltra: command line: %s: %s\n";
inline constexpr char kGridFromFile[] = "quiltra: %s: %s: %s%s\n";
inline constexpr char kNoGridLine[] =
    " (no line such as \"Montage Positions - (12) (4 by 3)\" gives the grid)";
inline constexpr char kNoDescription[] =
    "quiltra: %s: no *.txt description file, so X_SIZE, Y_SIZE and OVERLAP are 0: give "
    "X_SIZE Y_SIZE OVERLAP after INPUTDIR\n";
// A tile: its path, then why.
inline constexpr char kTileNotOpened[] = "quiltra: %s: cannot be read as a tile: %s\n";
inline constexpr char kTileRule[] = "tiles must be 16-bit grey, one sample per pixel";
// Path, page from 1, what the page is, the rule, a hint or "".
inline constexpr char kPageFormat[] = "quiltra: %s: page %lld: %s: %s%s\n";
// Samples per pixel twice.
inline constexpr char kSlicesHint[] =
    "; %d samples per pixel are often a stack of %d slices written as one colour image "
    "(tifffile: photometric='minisblack' keeps them slices)";
// The first tile's path, the stack's width and length, its pages ("1 page").
inline constexpr char kStackTooLarge[] =
    "quiltra: %s: the stack would be %lld wide, %lld long, %s: a classic TIFF stack "
    "has at most 2147483647 samples a side and fewer than 2^31 samples a page\n";
// OUTPUT, the OS's words.
inline constexpr char kOutputFailed[] = "quiltra: %s: cannot write the stack: %s\n";
// OUTPUT, what the OS says, the size needed and the room free.
inline constexpr char kOutputNoRoom[] =
    "quiltra: %s: no room for the stack: %s: it needs %s, the file system has %s free\n";
}  // namespace reason

// Standard error, status unchanged, each kind at most once a run; dropped
// by --quiet. Lists of names hold the first few.
namespace warning {
// The typed values.
inline constexpr char kIgnoredSettings[] =
    "quiltra: warning: command line: %s ignored: X_SIZE Y_SIZE OVERLAP count only all three "
    "together, so the settings come from the description file\n";
inline constexpr char kExtraArguments[] =
    "quiltra: warning: command line: %s ignored: nothing follows OVERLAP\n";
// INPUTDIR, how many, the one read, the others.
inline constexpr char kSeveralDescriptions[] =
    "quiltra: warning: %s: %zu *.txt files: the settings were read from %s (the first by "
    "name), not from %s\n";
// Below, "%s" after the directory is a count with its noun: "1 tile", "2 tiles".
// INPUTDIR, how many names, the names in the order taken.
inline constexpr char kDigitOrder[] =
    "quiltra: warning: %s: %s numbered without zero padding, taken in byte order, not by "
    "number: %s (%s before %s); zero-padded numbers (t01.tif ... t12.tif) or --sort natural "
    "make the two orders agree\n";
inline constexpr char kOddNames[] =
    "quiltra: warning: %s: %s taken as tiles though not plainly named as TIFF tiles (hidden, "
    "or not ending in .tif or .tiff): %s\n";
// INPUTDIR, tiles, cells, X_SIZE, Y_SIZE, tiles left out, their names.
inline constexpr char kMoreTiles[] =
    "quiltra: warning: %s: %s for %s (%d x %d): the last %s left out: %s\n";
// INPUTDIR, tiles, cells, X_SIZE, Y_SIZE, empty cells.
inline constexpr char kFewerTiles[] =
    "quiltra: warning: %s: %s for %s (%d x %d): the samples of %s without a tile are 0\n";
// INPUTDIR, tiles, the first tile's size and pages, the tiles.
inline constexpr char kOtherSize[] =
    "quiltra: warning: %s: %s of another size or page count than the first (%s): %s\n";
inline constexpr char kReducedPages[] =
    "quiltra: warning: %s: %s with reduced-resolution pages (NewSubfileType 1), stitched as "
    "slices like the others: %s\n";
inline constexpr char kSubIfds[] =
    "quiltra: warning: %s: %s with SubIFDs (reduced-resolution or other images), which are "
    "not read: %s\n";
inline constexpr char kSampleFormat[] =
    "quiltra: warning: %s: %s with samples that are not unsigned integers, placed as "
    "unsigned 16-bit values (a signed -1 as 65535, which wins every overlap): %s\n";
}  // namespace warning

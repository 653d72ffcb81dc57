// The chain of a tile's pages, read from the file itself. libtiff's
// TIFFReadDirectory fails alike at the clean end of the chain and at a link
// it cannot follow; the last page's next-directory offset tells them apart.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "mosaic/stitch_plan.h"

// Classic TIFF: a 2-byte entry count, 12-byte entries, a 4-byte next offset;
// BigTIFF: 8, 20 and 8. Either byte order.
struct TiffForm {
    bool bigTiff = false;
    bool bigEndian = false;
};

enum class LinkKind {
    kEnd,   // the next offset is 0
    kNext,  // the next offset names a directory
    kCut,   // the count, the entries or the next offset run past the end of the file
};

struct DirectoryLink {
    LinkKind kind = LinkKind::kEnd;
    uint64_t next = 0;  // kNext: the offset named
};

// All `count` bytes at `offset`, or false.
using ReadBytes = std::function<bool(uint64_t offset, unsigned char* into, size_t count)>;

// The link out of the directory at `directory` of a file of `fileBytes`.
DirectoryLink readDirectoryLink(const ReadBytes& read, uint64_t fileBytes, const TiffForm& form,
                                uint64_t directory);

// What went wrong where a chain whose last read directory is `directory` gives
// `link`; kNone at its clean end.
ChainBreak describeChainEnd(const ReadBytes& read, uint64_t fileBytes, const TiffForm& form,
                            uint64_t directory, const DirectoryLink& link, int64_t pagesRead);

// Makes the next page of an open tile current, as TIFFReadDirectory does.
// When there is none, `chain` says whether the chain ended after the
// `pagesRead` pages read or broke there.
bool readNextPage(TIFF* tif, int64_t pagesRead, ChainBreak& chain);

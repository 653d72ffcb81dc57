// The output format, defined in this one place: a little-endian TIFF holding
// pageCount uncompressed pages of 16-bit grey samples, one strip per page,
// with an ImageJ description that states the page count.
//
// File order: header, IFD of page 1, description text, pixel data of every
// page, then the IFDs of pages 2..N (only when every offset fits; see
// `allIfdsFit`). Every offset is derived from the format's record below,
// which the layout, the writer and the size limits read: classic TIFF by
// default, BigTIFF when asked (`kBigTiff`).
//
// The stack is written by this project's own writer rather than through a
// TIFF library: the stitch hands over bands of rows of several pages at once,
// from several threads, each at its absolute offset in the file, which a
// library that writes a TIFF front to back, one directory after the other,
// cannot do. Everything a writer (or a part of a cluster run sizing a staging
// file) needs of the layout comes from here: `appendStackHead` for the bytes
// before the pixel data, `pageDataOffset` for where each page's strip lies,
// `appendIfd` for the directories of pages 2..N after the pixel data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stack/pixel_size.h"

namespace stack_format {

inline constexpr uint16_t kTypeAscii = 2;
inline constexpr uint16_t kTypeShort = 3;
inline constexpr uint16_t kTypeLong = 4;
inline constexpr uint16_t kTypeRational = 5;
inline constexpr uint16_t kTypeLong8 = 16;

inline constexpr uint16_t kTagNewSubfileType = 254;
inline constexpr uint16_t kTagImageWidth = 256;
inline constexpr uint16_t kTagImageLength = 257;
inline constexpr uint16_t kTagBitsPerSample = 258;
inline constexpr uint16_t kTagPhotometric = 262;
inline constexpr uint16_t kTagImageDescription = 270;
inline constexpr uint16_t kTagStripOffsets = 273;
inline constexpr uint16_t kTagSamplesPerPixel = 277;
inline constexpr uint16_t kTagRowsPerStrip = 278;
inline constexpr uint16_t kTagStripByteCounts = 279;
inline constexpr uint16_t kTagXResolution = 282;
inline constexpr uint16_t kTagYResolution = 283;
inline constexpr uint16_t kTagResolutionUnit = 296;
// With a pixel size an IFD has these three entries more.
inline constexpr uint16_t kResolutionEntries = 3;

inline constexpr uint16_t kBitsPerSample = 16;
inline constexpr uint16_t kBlackIsZero = 1;
inline constexpr uint16_t kSamplesPerPixel = 1;

}  // namespace stack_format

// What an output format fixes of the file's layout, and its limits.
struct StackFormat {
    uint16_t magic = 0;            // the header's version field
    uint32_t headerSize = 0;       // the first IFD follows it
    uint32_t entryCountBytes = 0;  // an IFD's count of entries
    uint32_t offsetBytes = 0;      // offsets, counts and entry values
    uint32_t entrySize = 0;        // tag, type, count, value
    uint16_t offsetType = 0;       // the field type of offsets and byte counts
    uint16_t entryCount = 0;       // entries per IFD
    // The bound on every offset of the layout: the file's IFDs of pages
    // 2..N are written only when all of them lie below it.
    uint64_t offsetLimit = 0;
    // A stack's limits, one strip per page: each dimension, a page's
    // samples (so that its bytes fit one strip's count) and the page count.
    int64_t maxStackDimension = 0;
    int64_t maxPageSamples = 0;
    int64_t maxPageCount = 0;

    constexpr uint32_t ifdSize() const {
        return entryCountBytes + uint32_t{entryCount} * entrySize + offsetBytes;
    }
    constexpr uint32_t firstIfdOffset() const { return headerSize; }
    constexpr uint32_t descriptionOffset() const { return headerSize + ifdSize(); }
};

// Classic TIFF: 32-bit offsets. The offset bound counts one IFD more than
// the file holds and stops short of 0xFFFFFFFF; readers of these stacks have
// always seen files laid out by it. Each dimension fits the signed 32-bit
// fields, a page stays below 2^31 samples, and so does the page count.
inline constexpr StackFormat kClassicTiff = {
    42, 8, 2, 4, 12, stack_format::kTypeLong, 10, 0xFFFFFFFE, 2147483647, 2147483647, 2147483647,
};

// BigTIFF: 64-bit offsets and counts, a 16-byte header ("II", 43, the offset
// size 8, 0, the first IFD's offset), IFDs of 20-byte entries counted in 8
// bytes; every page has its directory at any size. Each dimension and a
// page's samples keep the classic limits (the stitch and the readers of the
// ImageJ description assume them).
inline constexpr StackFormat kBigTiff = {
    43,         16,         8,          8, 20, stack_format::kTypeLong8, 10, 0x7FFFFFFFFFFFFFFF,
    2147483647, 2147483647, 2147483647,
};

bool stackSizeSupported(int64_t stackWidth, int64_t stackLength, int64_t pageCount,
                        const StackFormat& format = kClassicTiff);

// What a stack states beyond its samples, only when asked: its pixel size
// (the description's `unit=` and the resolution tags) and its channels (the
// ImageJ hyperstack keys). Without either the bytes are those of a plain
// stack.
struct StackMetadata {
    int32_t channels = 0;  // 0: a plain z stack; otherwise C channels interleaved per z
    std::optional<PixelSize> pixelSize;
};

// Everything about one stack file that follows from its format, its
// three dimensions and its metadata. `format.entryCount` counts the
// resolution entries when there is a pixel size.
struct StackLayout {
    StackFormat format;
    int32_t stackWidth = 0;
    int32_t stackLength = 0;
    int32_t pageCount = 0;
    uint64_t bytesPerPage = 0;  // one strip: stackWidth * stackLength * 2
    StackMetadata metadata;
    std::string descriptionText;
    // The two RATIONALs of the resolution tags, after the description, when
    // they do not fit an entry's value (classic TIFF); 0 otherwise.
    uint64_t resolutionOffset = 0;
    uint64_t dataOffset = 0;    // first pixel byte, right after the description
    uint64_t pixelBytes = 0;    // all pages, may exceed 4 GiB
    bool allIfdsFit = false;    // the IFDs of pages 2..N are written
    uint64_t firstNextIfd = 0;  // next-IFD offset held by the IFD of page 1
    uint64_t fileSize = 0;
};

// "ImageJ=(null)\nimages=N\nslices=N\n"; with channels
// "ImageJ=(null)\nimages=N\nchannels=C\nslices=N/C\nhyperstack=true\n", and
// with a pixel size "unit=U\n" after either.
std::string stackDescription(int32_t pageCount, const StackMetadata& metadata = {});

StackLayout computeStackLayout(int32_t stackWidth, int32_t stackLength, int32_t pageCount,
                               const StackFormat& format = kClassicTiff,
                               const StackMetadata& metadata = {});

// Where page `page`'s strip begins (page 0 first).
inline uint64_t pageDataOffset(const StackLayout& layout, int64_t page) {
    return layout.dataOffset + uint64_t(page) * layout.bytesPerPage;
}

// Everything before the pixel data (layout.dataOffset bytes): the header,
// the IFD of page 1, the description and the resolution values.
void appendStackHead(std::vector<uint8_t>& out, const StackLayout& layout);

// The header (format.headerSize bytes): "II", the magic, the first IFD's
// offset.
void appendHeader(std::vector<uint8_t>& out, const StackFormat& format);

// One IFD (format.ifdSize() bytes) for a page whose strip starts at
// `stripOffset`.
void appendIfd(std::vector<uint8_t>& out, const StackLayout& layout, uint64_t stripOffset,
               uint64_t nextIfdOffset);

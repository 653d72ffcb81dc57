// The output format, defined in this one place: a little-endian TIFF holding
// pageCount uncompressed pages of 16-bit grey samples, one strip per page,
// with an ImageJ description that states the page count.
//
// File order: header, IFD of page 1, description text, pixel data of every
// page, then the IFDs of pages 2..N (only when every offset fits; see
// `allIfdsFit`). Every offset is derived from the format's record below,
// which the layout, the writer and the size limits read: classic TIFF today.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stack_format {

inline constexpr uint16_t kTypeAscii = 2;
inline constexpr uint16_t kTypeShort = 3;
inline constexpr uint16_t kTypeLong = 4;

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

bool stackSizeSupported(int64_t stackWidth, int64_t stackLength, int64_t pageCount,
                        const StackFormat& format = kClassicTiff);

// Everything about one stack file that follows from its format and its
// three dimensions.
struct StackLayout {
    StackFormat format;
    int32_t stackWidth = 0;
    int32_t stackLength = 0;
    int32_t pageCount = 0;
    uint64_t bytesPerPage = 0;  // one strip: stackWidth * stackLength * 2
    std::string descriptionText;
    uint64_t dataOffset = 0;    // first pixel byte, right after the description
    uint64_t pixelBytes = 0;    // all pages, may exceed 4 GiB
    bool allIfdsFit = false;    // the IFDs of pages 2..N are written
    uint64_t firstNextIfd = 0;  // next-IFD offset held by the IFD of page 1
    uint64_t fileSize = 0;
};

// "ImageJ=(null)\nimages=N\nslices=N\n".
std::string stackDescription(int32_t pageCount);

StackLayout computeStackLayout(int32_t stackWidth, int32_t stackLength, int32_t pageCount,
                               const StackFormat& format = kClassicTiff);

// The header (format.headerSize bytes): "II", the magic, the first IFD's
// offset.
void appendHeader(std::vector<uint8_t>& out, const StackFormat& format);

// One IFD (format.ifdSize() bytes) for a page whose strip starts at
// `stripOffset`.
void appendIfd(std::vector<uint8_t>& out, const StackLayout& layout, uint64_t stripOffset,
               uint64_t nextIfdOffset);

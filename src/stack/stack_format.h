// The output format, defined in this one place: a little-endian classic TIFF
// holding pageCount uncompressed pages of 16-bit grey samples, one strip per
// page, with an ImageJ description that states the page count.
//
// File order: header, IFD of page 1, description text, pixel data of every
// page, then the IFDs of pages 2..N (only when every offset fits; see
// `allIfdsFit`). Every offset is derived from the constants below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stack_format {

inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint16_t kEntryCount = 10;
inline constexpr uint32_t kEntrySize = 12;
inline constexpr uint32_t kIfdSize = 2 + kEntryCount * kEntrySize + 4;
inline constexpr uint32_t kFirstIfdOffset = kHeaderSize;
inline constexpr uint32_t kDescriptionOffset = kFirstIfdOffset + kIfdSize;

// The bound counts one IFD more than the file holds and stops short of
// 0xFFFFFFFF; readers of these stacks have always seen files laid out by it.
inline constexpr uint64_t kOffsetLimit = 0xFFFFFFFE;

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

// The limits of a classic TIFF stack, one strip per page: each dimension
// fits the signed 32-bit fields, a page stays below 2^31 samples (so its
// bytes fit one strip's 32-bit count), and so does the page count.
inline constexpr int64_t kMaxStackDimension = 2147483647;
inline constexpr int64_t kMaxPageSamples = 2147483647;
inline constexpr int64_t kMaxPageCount = 2147483647;

}  // namespace stack_format

bool stackSizeSupported(int64_t stackWidth, int64_t stackLength, int64_t pageCount);

// Everything about one stack file that follows from its three dimensions.
struct StackLayout {
    int32_t stackWidth = 0;
    int32_t stackLength = 0;
    int32_t pageCount = 0;
    uint32_t bytesPerPage = 0;  // one strip: stackWidth * stackLength * 2
    std::string descriptionText;
    uint32_t dataOffset = 0;    // first pixel byte, right after the description
    uint64_t pixelBytes = 0;    // all pages, may exceed 4 GiB
    bool allIfdsFit = false;    // the IFDs of pages 2..N are written
    uint32_t firstNextIfd = 0;  // next-IFD offset held by the IFD of page 1
    uint64_t fileSize = 0;
};

// "ImageJ=(null)\nimages=N\nslices=N\n".
std::string stackDescription(int32_t pageCount);

StackLayout computeStackLayout(int32_t stackWidth, int32_t stackLength, int32_t pageCount);

// The 8 header bytes: "II", 42, first IFD offset.
void appendHeader(std::vector<uint8_t>& out);

// One IFD (kIfdSize bytes) for a page whose strip starts at `stripOffset`.
void appendIfd(std::vector<uint8_t>& out, const StackLayout& layout, uint32_t stripOffset,
               uint32_t nextIfdOffset);

// Builds small classic little-endian TIFF files byte by byte, for tiles that
// libtiff's writer would refuse to produce: missing tags, odd values,
// dimensions far beyond the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The tags and field types the tests set by hand.
constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kPlanarConfig = 284;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kSampleFormat = 339;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;

struct RawEntry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
};

struct RawPage {
    std::vector<RawEntry> entries;  // written in ascending tag order
    std::string pixels;             // stored after the IFD; StripOffsets is pointed at it
};

// A 16-bit page of width x height with the given samples as one strip.
RawPage rawGreyPage(uint32_t width, uint32_t height, const std::vector<uint16_t>& samples);

// `count` pages of width x height whose strips hold no data: quick to write
// and to read, yet they make a stack of any size.
std::vector<RawPage> hollowPages(uint32_t width, uint32_t height, size_t count);

// Removes one tag of a page; setTag adds or replaces one.
void dropTag(RawPage& page, uint16_t tag);
void setTag(RawPage& page, uint16_t tag, uint16_t type, uint32_t value);

// StripOffsets (273), when present and 0, is set to where the page's pixels land.
// Big-endian files store the pixels as 16-bit samples in that order too.
std::string rawTiff(const std::vector<RawPage>& pages, bool bigEndian = false);

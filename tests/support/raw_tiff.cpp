/*
 * Assembles classic TIFF bytes from hand-built pages: each RawPage holds IFD entries and a pixel
 * string, and rawTiff lays them out as an 8-byte header, then for each page its IFD followed by
 * its pixels, chaining each IFD to the next. rawGreyPage gives a complete one-strip page, dropTag
 * and setTag edit its entries, and hollowPages builds pages with no pixel data.
 */
#include "support/raw_tiff.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint16_t kStripOffsets = 273;

// Little-endian writes the low byte first, so 0x1234 gives 34 12; big-endian reverses the pair.
void putU16(std::string& out, uint16_t v, bool bigEndian = false) {
    const char low = static_cast<char>(v & 0xFF);
    const char high = static_cast<char>(v >> 8);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
}

// The shifts run 0, 8, 16, 24 for little-endian and 24, 16, 8, 0 for big-endian.
void putU32(std::string& out, uint32_t v, bool bigEndian = false) {
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

}  // namespace

// Samples are always stored little-endian here; rawTiff swaps the pairs for big-endian output. The
// byte count entry is two bytes per sample.
RawPage rawGreyPage(uint32_t width, uint32_t height, const std::vector<uint16_t>& samples) {
    RawPage page;
    page.pixels.reserve(samples.size() * 2);
    for (uint16_t s : samples) {
        putU16(page.pixels, s);
    }
    page.entries = {
        {256, 4, width}, {257, 4, height}, {258, 3, 16},
        {259, 3, 1},     {262, 3, 1},      {kStripOffsets, 4, 0},
        {277, 3, 1},     {278, 4, height}, {279, 4, static_cast<uint32_t>(page.pixels.size())},
    };
    return page;
}

void dropTag(RawPage& page, uint16_t tag) {
    page.entries.erase(std::remove_if(page.entries.begin(), page.entries.end(),
                                      [tag](const RawEntry& e) { return e.tag == tag; }),
                       page.entries.end());
}

// Dropping first leaves one entry for the tag; sorting after the push restores the ascending tag
// order that rawTiff writes as it is.
void setTag(RawPage& page, uint16_t tag, uint16_t type, uint32_t value) {
    dropTag(page, tag);
    page.entries.push_back({tag, type, value});
    std::sort(page.entries.begin(), page.entries.end(),
              [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
}

std::vector<RawPage> hollowPages(uint32_t width, uint32_t height, size_t count) {
    // Every page starts as a copy of a valid 1x1 page, so all other tags are present.
    std::vector<RawPage> pages(count, rawGreyPage(1, 1, {0}));
    for (RawPage& page : pages) {
        page.pixels.clear();
        setTag(page, 256, 4, width);
        setTag(page, 257, 4, height);
        setTag(page, 278, 4, height);
        setTag(page, 279, 4, 0);
        // A nonzero offset, so rawTiff keeps it instead of pointing it at the empty pixels.
        setTag(page, kStripOffsets, 4, 8);
    }
    return pages;
}

std::string rawTiff(const std::vector<RawPage>& pages, bool bigEndian) {
    std::string out = bigEndian ? "MM" : "II";
    putU16(out, 42, bigEndian);
    putU32(out, 8, bigEndian);
    for (size_t i = 0; i < pages.size(); ++i) {
        const RawPage& page = pages[i];
        const uint32_t ifdStart = static_cast<uint32_t>(out.size());
        // Entry count, 12 bytes per entry, then the next-IFD offset: 9 entries give 2 + 108 + 4 =
        // 114, so a first IFD at 8 puts its pixels at 122.
        const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(page.entries.size()) + 4;
        const uint32_t pixelStart = ifdStart + ifdSize;
        // Word-aligned next IFD, as TIFF asks.
        uint32_t next = pixelStart + static_cast<uint32_t>(page.pixels.size());
        // Matches the pad byte pushed after the pixels; since ifdSize is always even, the offset
        // written here is where the next IFD really starts.
        next += next & 1;
        putU16(out, static_cast<uint16_t>(page.entries.size()), bigEndian);
        for (const RawEntry& e : page.entries) {
            putU16(out, e.tag, bigEndian);
            putU16(out, e.type, bigEndian);
            // Every entry has a count of 1, so its value fits in the 4-byte field.
            putU32(out, 1, bigEndian);
            const uint32_t value = (e.tag == kStripOffsets && e.value == 0) ? pixelStart : e.value;
            // A SHORT fills the first two bytes of the field, and the rest is zero.
            if (e.type == 3) {
                putU16(out, static_cast<uint16_t>(value), bigEndian);
                putU16(out, 0);
            } else {
                putU32(out, value, bigEndian);
            }
        }
        // The last IFD's next offset is 0, ending the chain.
        putU32(out, i + 1 < pages.size() ? next : 0, bigEndian);
        std::string pixels = page.pixels;
        if (bigEndian) {
            // Swaps each byte pair of the little-endian samples; an odd trailing byte is left
            // alone.
            for (size_t b = 0; b + 1 < pixels.size(); b += 2) {
                std::swap(pixels[b], pixels[b + 1]);
            }
        }
        out += pixels;
        if (out.size() & 1) {
            out.push_back('\0');
        }
    }
    return out;
}

#include "stack/stack_format.h"

using namespace stack_format;

namespace {

void appendU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void appendLongEntry(std::vector<uint8_t>& out, uint16_t tag, uint32_t value) {
    appendU16(out, tag);
    appendU16(out, kTypeLong);
    appendU32(out, 1);
    appendU32(out, value);
}

// A SHORT sits in the first two bytes of the value field.
void appendShortEntry(std::vector<uint8_t>& out, uint16_t tag, uint16_t value) {
    appendU16(out, tag);
    appendU16(out, kTypeShort);
    appendU32(out, 1);
    appendU16(out, value);
    appendU16(out, 0);
}

}  // namespace

bool stackSizeSupported(int64_t stackWidth, int64_t stackLength, int64_t pageCount) {
    if (stackWidth < 0 || stackLength < 0 || pageCount < 0 || stackWidth > kMaxStackDimension ||
        stackLength > kMaxStackDimension || pageCount > kMaxPageCount) {
        return false;
    }
    return stackWidth * stackLength <= kMaxPageSamples;
}

std::string stackDescription(int32_t pageCount) {
    const std::string n = std::to_string(pageCount);
    return "ImageJ=(null)\nimages=" + n + "\nslices=" + n + "\n";
}

StackLayout computeStackLayout(int32_t stackWidth, int32_t stackLength, int32_t pageCount) {
    StackLayout layout;
    layout.stackWidth = stackWidth;
    layout.stackLength = stackLength;
    layout.pageCount = pageCount;
    // Pages stay below 2^31 samples, so a page's bytes fit the 32-bit field.
    layout.bytesPerPage = static_cast<uint32_t>(uint64_t{static_cast<uint32_t>(stackWidth)} *
                                                static_cast<uint32_t>(stackLength) * 2);
    layout.descriptionText = stackDescription(pageCount);
    layout.dataOffset = kDescriptionOffset + static_cast<uint32_t>(layout.descriptionText.size());

    const uint64_t pages = pageCount > 0 ? static_cast<uint64_t>(pageCount) : 0;
    layout.pixelBytes = pages * layout.bytesPerPage;
    const uint64_t span = layout.pixelBytes + pages * kIfdSize + layout.dataOffset;
    layout.allIfdsFit = span <= kOffsetLimit;
    layout.firstNextIfd = (layout.allIfdsFit && pages >= 2)
                              ? static_cast<uint32_t>(layout.dataOffset + layout.pixelBytes)
                              : 0;
    layout.fileSize = layout.dataOffset + layout.pixelBytes;
    if (layout.firstNextIfd != 0) {
        layout.fileSize += (pages - 1) * kIfdSize;
    }
    return layout;
}

void appendHeader(std::vector<uint8_t>& out) {
    out.push_back('I');
    out.push_back('I');
    appendU16(out, 42);
    appendU32(out, kFirstIfdOffset);
}

void appendIfd(std::vector<uint8_t>& out, const StackLayout& layout, uint32_t stripOffset,
               uint32_t nextIfdOffset) {
    const uint32_t width = static_cast<uint32_t>(layout.stackWidth);
    const uint32_t length = static_cast<uint32_t>(layout.stackLength);
    appendU16(out, kEntryCount);
    appendLongEntry(out, kTagNewSubfileType, 0);
    appendLongEntry(out, kTagImageWidth, width);
    appendLongEntry(out, kTagImageLength, length);
    appendShortEntry(out, kTagBitsPerSample, kBitsPerSample);
    appendShortEntry(out, kTagPhotometric, kBlackIsZero);
    appendU16(out, kTagImageDescription);
    appendU16(out, kTypeAscii);
    appendU32(out, static_cast<uint32_t>(layout.descriptionText.size()));  // no NUL follows
    appendU32(out, kDescriptionOffset);
    appendLongEntry(out, kTagStripOffsets, stripOffset);
    appendShortEntry(out, kTagSamplesPerPixel, kSamplesPerPixel);
    // One strip per page: a SHORT cannot hold more than 65535 rows.
    if (length > 0xFFFF) {
        appendLongEntry(out, kTagRowsPerStrip, length);
    } else {
        appendShortEntry(out, kTagRowsPerStrip, static_cast<uint16_t>(length));
    }
    appendLongEntry(out, kTagStripByteCounts, layout.bytesPerPage);
    appendU32(out, nextIfdOffset);
}

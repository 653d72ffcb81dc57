/*
 * Lays out and serializes an uncompressed stack of two-byte samples in the way ImageJ writes one:
 * header, first IFD, ImageJ description, optional resolution pair, then every page's pixels back
 * to back, with each later page's IFD after the pixels. computeStackLayout must run first, because
 * appendStackHead and appendIfd read the offsets, entry count and description stored in its
 * StackLayout. Every offset and count field takes the format's offsetBytes width, 8 for BigTIFF.
 */
#include "stack/stack_format.h"

using namespace stack_format;

namespace {

// Little-endian, `bytes` of them.
void appendUnsigned(std::vector<uint8_t>& out, uint64_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Any type other than SHORT and LONG is taken as 8 bytes wide.
uint32_t typeBytes(uint16_t type) {
    return type == kTypeShort ? 2 : type == kTypeLong ? 4 : 8;
}

void appendRational(std::vector<uint8_t>& out, const TiffRational& r) {
    appendUnsigned(out, r.numerator, 4);
    appendUnsigned(out, r.denominator, 4);
}

// One entry of a single value that fits the value field: it sits in the
// field's first bytes, the rest zero.
void appendEntry(std::vector<uint8_t>& out, const StackFormat& format, uint16_t tag, uint16_t type,
                 uint64_t value) {
    appendUnsigned(out, tag, 2);
    appendUnsigned(out, type, 2);
    appendUnsigned(out, 1, format.offsetBytes);
    appendUnsigned(out, value, typeBytes(type));
    // Example: a SHORT in classic TIFF writes 2 value bytes and 2 zero bytes; in BigTIFF it writes
    // 2 and 6.
    appendUnsigned(out, 0, format.offsetBytes - typeBytes(type));
}

}  // namespace

bool stackSizeSupported(int64_t stackWidth, int64_t stackLength, int64_t pageCount,
                        const StackFormat& format) {
    if (stackWidth < 0 || stackLength < 0 || pageCount < 0 ||
        stackWidth > format.maxStackDimension || stackLength > format.maxStackDimension ||
        pageCount > format.maxPageCount) {
        return false;
    }
    // Both sides are bounded by maxStackDimension and non-negative before the product is formed.
    return stackWidth * stackLength <= format.maxPageSamples;
}

std::string stackDescription(int32_t pageCount, const StackMetadata& metadata) {
    const std::string n = std::to_string(pageCount);
    std::string text;
    // With channels, slices is pages over channels, for example 12 pages and 3 channels give
    // slices=4; integer division drops any remainder.
    if (metadata.channels > 0) {
        text = "ImageJ=(null)\nimages=" + n + "\nchannels=" + std::to_string(metadata.channels) +
               "\nslices=" + std::to_string(pageCount / metadata.channels) + "\nhyperstack=true\n";
    } else {
        text = "ImageJ=(null)\nimages=" + n + "\nslices=" + n + "\n";
    }
    if (metadata.pixelSize) {
        text += std::string("unit=") + metadata.pixelSize->imagejUnit + "\n";
    }
    return text;
}

StackLayout computeStackLayout(int32_t stackWidth, int32_t stackLength, int32_t pageCount,
                               const StackFormat& format, const StackMetadata& metadata) {
    StackLayout layout;
    layout.format = format;
    layout.metadata = metadata;
    if (metadata.pixelSize) {
        // The resolution entries are counted only in the layout's copy of the format; the caller's
        // format is untouched.
        layout.format.entryCount = static_cast<uint16_t>(format.entryCount + kResolutionEntries);
    }
    layout.stackWidth = stackWidth;
    layout.stackLength = stackLength;
    layout.pageCount = pageCount;
    // Pages stay within the format's samples per page, so a page's bytes fit
    // its byte count field.
    layout.bytesPerPage =
        uint64_t{static_cast<uint32_t>(stackWidth)} * static_cast<uint32_t>(stackLength) * 2;
    layout.descriptionText = stackDescription(pageCount, metadata);
    layout.dataOffset = layout.format.descriptionOffset() + layout.descriptionText.size();
    // Classic TIFF's 4-byte value field cannot hold an 8-byte RATIONAL, so the X and Y pair takes
    // 16 bytes between the description and the pixels; in BigTIFF they stay inline and
    // resolutionOffset remains 0.
    if (metadata.pixelSize && format.offsetBytes < 8) {
        layout.resolutionOffset = layout.dataOffset;
        layout.dataOffset += 16;
    }

    const uint64_t pages = pageCount > 0 ? static_cast<uint64_t>(pageCount) : 0;
    const uint64_t ifdSize = layout.format.ifdSize();
    layout.pixelBytes = pages * layout.bytesPerPage;
    // span is the file size if every page had its own IFD. Later IFDs are chained only when span
    // stays within offsetLimit and there are at least two pages; otherwise the first IFD's next
    // offset is 0 and the file ends after the pixels. Example: 3 pages give fileSize = dataOffset
    // + pixelBytes + 2 × ifdSize.
    const uint64_t span = layout.pixelBytes + pages * ifdSize + layout.dataOffset;
    layout.allIfdsFit = span <= format.offsetLimit;
    layout.firstNextIfd =
        (layout.allIfdsFit && pages >= 2) ? layout.dataOffset + layout.pixelBytes : 0;
    layout.fileSize = layout.dataOffset + layout.pixelBytes;
    if (layout.firstNextIfd != 0) {
        layout.fileSize += (pages - 1) * ifdSize;
    }
    return layout;
}

// Classic TIFF writes the magic and a 4-byte first IFD offset; BigTIFF puts the offset size 8 and
// a reserved 0 before an 8-byte offset.
void appendHeader(std::vector<uint8_t>& out, const StackFormat& format) {
    out.push_back('I');
    out.push_back('I');
    appendUnsigned(out, format.magic, 2);
    if (format.offsetBytes == 8) {
        // BigTIFF: the size of an offset, then a reserved 0.
        appendUnsigned(out, 8, 2);
        appendUnsigned(out, 0, 2);
    }
    appendUnsigned(out, format.firstIfdOffset(), format.offsetBytes);
}

// The appends must come in the order of the offsets computeStackLayout fixed: description at
// descriptionOffset, rationals at resolutionOffset, and pixels from dataOffset on.
void appendStackHead(std::vector<uint8_t>& out, const StackLayout& layout) {
    appendHeader(out, layout.format);
    // The first page's strip starts at dataOffset, right after this head.
    appendIfd(out, layout, layout.dataOffset, layout.firstNextIfd);
    out.insert(out.end(), layout.descriptionText.begin(), layout.descriptionText.end());
    if (layout.resolutionOffset != 0) {
        const TiffRational r = imagejResolution(layout.metadata.pixelSize->value);
        appendRational(out, r);
        appendRational(out, r);
    }
}

void appendIfd(std::vector<uint8_t>& out, const StackLayout& layout, uint64_t stripOffset,
               uint64_t nextIfdOffset) {
    const StackFormat& format = layout.format;
    const uint32_t width = static_cast<uint32_t>(layout.stackWidth);
    const uint32_t length = static_cast<uint32_t>(layout.stackLength);
    // The count comes from the layout's format, so it already includes the resolution entries when
    // a pixel size is set.
    appendUnsigned(out, format.entryCount, format.entryCountBytes);
    appendEntry(out, format, kTagNewSubfileType, kTypeLong, 0);
    appendEntry(out, format, kTagImageWidth, kTypeLong, width);
    appendEntry(out, format, kTagImageLength, kTypeLong, length);
    appendEntry(out, format, kTagBitsPerSample, kTypeShort, kBitsPerSample);
    appendEntry(out, format, kTagPhotometric, kTypeShort, kBlackIsZero);
    // The description lies past the entry: its count (no NUL follows) and
    // its offset.
    appendUnsigned(out, kTagImageDescription, 2);
    appendUnsigned(out, kTypeAscii, 2);
    appendUnsigned(out, layout.descriptionText.size(), format.offsetBytes);
    appendUnsigned(out, format.descriptionOffset(), format.offsetBytes);
    appendEntry(out, format, kTagStripOffsets, format.offsetType, stripOffset);
    appendEntry(out, format, kTagSamplesPerPixel, kTypeShort, kSamplesPerPixel);
    // One strip per page: a SHORT cannot hold more than 65535 rows.
    appendEntry(out, format, kTagRowsPerStrip, length > 0xFFFF ? kTypeLong : kTypeShort, length);
    appendEntry(out, format, kTagStripByteCounts, format.offsetType, layout.bytesPerPage);
    if (const std::optional<PixelSize>& size = layout.metadata.pixelSize) {
        // Pixels per unit in X and Y, held in the entry where 8 bytes fit
        // (BigTIFF), else after the description, both pages' entries
        // pointing at the same pair.
        const TiffRational r = imagejResolution(size->value);
        for (uint16_t tag : {kTagXResolution, kTagYResolution}) {
            appendUnsigned(out, tag, 2);
            appendUnsigned(out, kTypeRational, 2);
            appendUnsigned(out, 1, format.offsetBytes);
            // In BigTIFF the 8-byte RATIONAL fills the value field exactly; in classic TIFF the
            // entry holds the offset of X's rational, with Y's 8 bytes later.
            if (layout.resolutionOffset == 0) {
                appendRational(out, r);
            } else {
                appendUnsigned(out, layout.resolutionOffset + (tag == kTagXResolution ? 0 : 8),
                               format.offsetBytes);
            }
        }
        appendEntry(out, format, kTagResolutionUnit, kTypeShort, size->tiffResolutionUnit);
    }
    // An offset of 0 ends the IFD chain.
    appendUnsigned(out, nextIfdOffset, format.offsetBytes);
}

#include "mosaic/read_page.h"

#include <algorithm>
#include <new>

#include "mosaic/place_block.h"

namespace {

// Strips up to this size are decoded in one call straight into the buffer.
constexpr uint64_t kWholeStripBytes = uint64_t{32} << 20;
// Larger strips are decoded row by row into a block of at most this many rows
// and bytes, so memory stays small whatever a page claims.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
constexpr uint64_t kBlockRows = 64;
// A TIFF tile has to be decoded whole; beyond this it is not attempted.
constexpr uint64_t kTileBytesLimit = uint64_t{256} << 20;

constexpr uint64_t kBytesPerSample = 2;

bool product(uint64_t a, uint64_t b, uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result);
}

void place(const PageTarget& target, const uint16_t* samples, size_t stride, int64_t firstRow,
           int64_t rows, int64_t firstColumn, int64_t columns) {
    DecodedRect rect;
    rect.samples = samples;
    rect.stride = stride;
    rect.firstRow = firstRow;
    rect.rows = rows;
    rect.firstColumn = firstColumn;
    rect.columns = columns;
    placeRect(target.stackPage, target.stackWidth, target.landing, rect);
}

bool readWholeStrips(TIFF* tif, uint64_t width, uint64_t height, uint64_t rowsPerStrip,
                     const PageTarget& target, DecodeBuffer& buffer) {
    const PageLanding& landing = target.landing;
    if (!buffer.reserve(rowsPerStrip * width)) {
        return false;
    }
    const uint64_t strips = TIFFNumberOfStrips(tif);
    const uint64_t first = static_cast<uint64_t>(landing.rowBegin) / rowsPerStrip;
    const uint64_t last = static_cast<uint64_t>(landing.rowEnd - 1) / rowsPerStrip;
    for (uint64_t strip = first; strip <= last && strip < strips; ++strip) {
        const uint64_t firstRow = strip * rowsPerStrip;
        const uint64_t rows = std::min(rowsPerStrip, height - firstRow);
        const tmsize_t got =
            TIFFReadEncodedStrip(tif, static_cast<uint32_t>(strip), buffer.samples.get(),
                                 static_cast<tmsize_t>(rows * width * kBytesPerSample));
        if (got <= 0) {
            continue;  // libtiff has reported it; the strip contributes nothing
        }
        const uint64_t delivered = static_cast<uint64_t>(got) / (width * kBytesPerSample);
        place(target, buffer.samples.get(), width, static_cast<int64_t>(firstRow),
              static_cast<int64_t>(std::min(delivered, rows)), 0, static_cast<int64_t>(width));
    }
    return true;
}

bool readScanlineBlocks(TIFF* tif, uint64_t width, uint64_t height, uint64_t rowsPerStrip,
                        const PageTarget& target, DecodeBuffer& buffer) {
    const PageLanding& landing = target.landing;
    // libtiff fills a whole scanline; never less than the samples we place.
    const uint64_t scanline = static_cast<uint64_t>(TIFFScanlineSize64(tif));
    const uint64_t stride = std::max(width, (scanline + 1) / kBytesPerSample);
    const uint64_t blockRows = std::clamp<uint64_t>(kBlockBytes / (stride * kBytesPerSample), 1,
                                                    kBlockRows);
    if (!buffer.reserve(blockRows * stride)) {
        return false;
    }
    uint16_t* block = buffer.samples.get();
    const uint64_t end = static_cast<uint64_t>(landing.rowEnd);
    uint64_t row = static_cast<uint64_t>(landing.rowBegin);
    while (row < end) {
        const uint64_t stripEnd = std::min({(row / rowsPerStrip + 1) * rowsPerStrip, height, end});
        const uint64_t blockStart = row;
        uint64_t filled = 0;
        bool failed = false;
        while (row < stripEnd && filled < blockRows) {
            if (TIFFReadScanline(tif, block + filled * stride, static_cast<uint32_t>(row), 0) < 0) {
                failed = true;
                break;
            }
            ++filled;
            ++row;
        }
        place(target, block, stride, static_cast<int64_t>(blockStart),
              static_cast<int64_t>(filled), 0, static_cast<int64_t>(width));
        if (failed) {
            // A strip that failed once fails for every later row too, and
            // libtiff would retry it each time: go on with the next strip.
            row = stripEnd;
        }
    }
    return true;
}

bool readStrips(TIFF* tif, uint64_t width, uint64_t height, const PageTarget& target,
                DecodeBuffer& buffer) {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    const uint64_t rowsPerStrip = (rps == 0 || rps > height) ? height : rps;
    uint64_t stripBytes = 0;
    if (product(rowsPerStrip * kBytesPerSample, width, stripBytes) &&
        stripBytes <= kWholeStripBytes) {
        return readWholeStrips(tif, width, height, rowsPerStrip, target, buffer);
    }
    return readScanlineBlocks(tif, width, height, rowsPerStrip, target, buffer);
}

bool readTiles(TIFF* tif, uint64_t width, uint64_t height, const PageTarget& target,
               DecodeBuffer& buffer) {
    const PageLanding& landing = target.landing;
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength) || tileWidth == 0 || tileLength == 0) {
        return true;  // nothing libtiff could deliver
    }
    uint64_t tileSamples = 0;
    if (!product(tileWidth, tileLength, tileSamples) ||
        tileSamples > kTileBytesLimit / kBytesPerSample || !buffer.reserve(tileSamples)) {
        return false;
    }
    const uint64_t rowBytes = uint64_t{tileWidth} * kBytesPerSample;
    const uint64_t firstY = static_cast<uint64_t>(landing.rowBegin) / tileLength * tileLength;
    const uint64_t firstX = static_cast<uint64_t>(landing.columnBegin) / tileWidth * tileWidth;
    for (uint64_t y = firstY; y < static_cast<uint64_t>(landing.rowEnd); y += tileLength) {
        for (uint64_t x = firstX; x < static_cast<uint64_t>(landing.columnEnd); x += tileWidth) {
            const uint32_t tile = TIFFComputeTile(tif, static_cast<uint32_t>(x),
                                                  static_cast<uint32_t>(y), 0, 0);
            const tmsize_t got =
                TIFFReadEncodedTile(tif, tile, buffer.samples.get(),
                                    static_cast<tmsize_t>(tileSamples * kBytesPerSample));
            if (got <= 0) {
                continue;
            }
            const uint64_t rows = std::min<uint64_t>(
                {static_cast<uint64_t>(got) / rowBytes, tileLength, height - y});
            place(target, buffer.samples.get(), tileWidth, static_cast<int64_t>(y),
                  static_cast<int64_t>(rows), static_cast<int64_t>(x),
                  static_cast<int64_t>(std::min<uint64_t>(tileWidth, width - x)));
        }
    }
    return true;
}

}  // namespace

bool DecodeBuffer::reserve(uint64_t sampleCount) {
    if (sampleCount <= capacity) {
        return true;
    }
    if (sampleCount > SIZE_MAX / sizeof(uint16_t)) {
        return false;
    }
    samples.reset(new (std::nothrow) uint16_t[static_cast<size_t>(sampleCount)]);
    capacity = samples ? static_cast<size_t>(sampleCount) : 0;
    return samples != nullptr;
}

bool readAndPlacePage(TIFF* tif, uint32_t tileWidth, uint32_t tileHeight, const PageTarget& target,
                      DecodeBuffer& buffer) {
    if (target.landing.empty()) {
        return true;
    }
    if (TIFFIsTiled(tif)) {
        return readTiles(tif, tileWidth, tileHeight, target, buffer);
    }
    return readStrips(tif, tileWidth, tileHeight, target, buffer);
}

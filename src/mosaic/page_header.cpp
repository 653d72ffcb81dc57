#include "mosaic/page_header.h"

#include <climits>

namespace {

// Strips up to this size are decoded in one call straight into the buffer.
constexpr uint64_t kWholeStripBytes = uint64_t{32} << 20;

// Whether libtiff's whole-strip reads of this page are plain copies of the
// file's bytes: uncompressed, in host byte order, bits in stored order, and
// no sizes that libtiff would refuse. That holds for tiles opened without
// memory mapping, as they are opened.
bool plainStrips(TIFF* tif) {
    uint16_t compression = 0;
    uint16_t fillOrder = 0;
    uint16_t photometric = 0;
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
        photometric = PHOTOMETRIC_MINISBLACK;
    }
    return compression == COMPRESSION_NONE && fillOrder == FILLORDER_MSB2LSB &&
           TIFFIsMSB2LSB(tif) && !TIFFIsByteSwapped(tif) && rowsPerStrip != 0 &&
           photometric != PHOTOMETRIC_YCBCR;
}

// The size libtiff works with: taken once, when the tile was opened.
uint64_t fileSize(TIFF* tif) {
    return static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
}

}  // namespace

PageHeader readPageHeader(TIFF* tif, uint32_t width, uint32_t height) {
    PageHeader header;
    header.width = width;
    header.height = height;
    header.fileBytes = fileSize(tif);
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    header.compressed = compression != COMPRESSION_NONE;
    if (TIFFIsTiled(tif)) {
        header.reader = PageReader::kTiffTiles;
        if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &header.tiffTileWidth) ||
            !TIFFGetField(tif, TIFFTAG_TILELENGTH, &header.tiffTileLength) ||
            header.tiffTileWidth == 0 || header.tiffTileLength == 0) {
            header.tiffTileWidth = header.tiffTileLength = 0;
        }
        return header;
    }
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    header.rowsPerStrip = (rps == 0 || rps > height) ? height : rps;
    uint64_t stripBytes = 0;
    const bool small =
        !__builtin_mul_overflow(header.rowsPerStrip * 2, uint64_t{width}, &stripBytes) &&
        stripBytes <= kWholeStripBytes;
    header.reader = small ? PageReader::kWholeStrips : PageReader::kScanlineBlocks;
    header.plainStrips = small && plainStrips(tif);
    return header;
}

uint64_t plainRunOffset(TIFF* tif, const PageHeader& header) {
    if (header.reader != PageReader::kWholeStrips || !header.plainStrips ||
        header.fileBytes == UINT64_MAX || header.height == 0) {
        return 0;
    }
    const uint64_t rowBytes = uint64_t{header.width} * 2;
    const uint64_t rows = header.rowsPerStrip;
    const uint64_t strips = (uint64_t{header.height} + rows - 1) / rows;
    const uint64_t lastRows = header.height - (strips - 1) * rows;
    uint64_t pageBytes = 0;
    if (rowBytes == 0 || TIFFNumberOfStrips(tif) < strips ||
        __builtin_mul_overflow(rowBytes, uint64_t{header.height}, &pageBytes) ||
        TIFFVStripSize64(tif, static_cast<uint32_t>(rows)) != rows * rowBytes ||
        TIFFVStripSize64(tif, static_cast<uint32_t>(lastRows)) != lastRows * rowBytes) {
        return 0;
    }
    const uint64_t first = TIFFGetStrileOffset(tif, 0);
    if (first == 0 || first > static_cast<uint64_t>(LLONG_MAX) - pageBytes) {
        return 0;
    }
    for (uint64_t strip = 0; strip < strips; ++strip) {
        const uint32_t s = static_cast<uint32_t>(strip);
        if (TIFFGetStrileOffset(tif, s) != first + strip * rows * rowBytes ||
            TIFFGetStrileByteCount(tif, s) == 0) {
            return 0;
        }
    }
    return first;
}

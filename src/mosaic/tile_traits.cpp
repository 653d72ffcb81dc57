/*
 * Reads a page's format tags and folds each page of a tile into the tile's summary traits, one
 * page at a time in page order.
 */
#include "mosaic/tile_traits.h"

PageTraits readPageTraits(TIFF* tif) {
    PageTraits traits;
    // Only bits per sample and photometric record whether the tag was there; the rest fall back to
    // the TIFF defaults.
    traits.haveBitsPerSample = TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &traits.bitsPerSample) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &traits.samplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &traits.sampleFormat);
    traits.havePhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &traits.photometric) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &traits.planarConfig);
    return traits;
}

void noteTilePage(TIFF* tif, int64_t page, uint32_t width, uint32_t height, TileTraits& traits) {
    // Calls must come in page order, since the count is the last page seen plus one.
    traits.pages = page + 1;
    if (page == 0) {
        traits.width = width;
        traits.height = height;
    }
    uint32_t subfileType = 0;
    if (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfileType) &&
        (subfileType & FILETYPE_REDUCEDIMAGE)) {
        traits.reducedPages.push_back(page);
    }
    uint16_t subIfdCount = 0;
    void* subIfdOffsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &subIfdCount, &subIfdOffsets) && subIfdCount > 0) {
        traits.subIfds = true;
    }
    uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    // Once a format other than unsigned is stored it is kept, so later pages do not overwrite it.
    if (traits.sampleFormat == SAMPLEFORMAT_UINT) {
        traits.sampleFormat = sampleFormat;
    }
}

/*
 * Writes a list of 16-bit grey pages into one TIFF through libtiff, one directory per page.
 * writeTileFile first validates the whole request with checkRequest, then opens the file with a
 * mode built from the endianness and BigTIFF flags. For each page, setPageTags fixes the layout,
 * and then writeTiles or writeStrips encodes the samples through one scratch buffer that all pages
 * share. TIFFWriteDirectory closes each page. Any failure stops the loop, and the file is closed
 * and deleted. kCompressionNames is the single table behind both parseTileCompression and
 * tileCompressionName.
 */
#include "tile_writer.h"

#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kModule[] = "writeTileFile";

// Both lookups scan this table in order and return the first match, so each name and each value
// must appear once.
const struct {
    const char* name;
    TileCompression value;
} kCompressionNames[] = {
    {"none", TileCompression::kNone},
    {"lzw", TileCompression::kLzw},
    {"lzw-predictor", TileCompression::kLzwPredictor},
    {"packbits", TileCompression::kPackBits},
    {"deflate", TileCompression::kDeflate},
    {"deflate-predictor", TileCompression::kDeflatePredictor},
};

// The predictor variants share the codec tag of their plain form; setPageTags adds the predictor
// tag separately.
uint16_t compressionTag(TileCompression compression) {
    switch (compression) {
        case TileCompression::kLzw:
        case TileCompression::kLzwPredictor:
            return COMPRESSION_LZW;
        case TileCompression::kPackBits:
            return COMPRESSION_PACKBITS;
        case TileCompression::kDeflate:
        case TileCompression::kDeflatePredictor:
            return COMPRESSION_ADOBE_DEFLATE;
        case TileCompression::kNone:
            break;
    }
    return COMPRESSION_NONE;
}

// Checked before the file is created, so a bad request leaves nothing behind.
bool checkRequest(const std::string& path, const std::vector<TilePage>& pages,
                  const TileEncoding& encoding) {
    if (pages.empty()) {
        TIFFErrorExt(nullptr, kModule, "%s: no pages to write", path.c_str());
        return false;
    }
    // A tile size of 0 passes this test and means strips. TIFF requires tile sides to be multiples
    // of 16.
    if (encoding.tileSize % 16 != 0) {
        TIFFErrorExt(nullptr, kModule, "%s: tile size %u is not a multiple of 16", path.c_str(),
                     encoding.tileSize);
        return false;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        const TilePage& page = pages[i];
        if (page.width == 0 || page.height == 0) {
            TIFFErrorExt(nullptr, kModule, "%s: page %zu is empty (%ux%u)", path.c_str(), i,
                         page.width, page.height);
            return false;
        }
        // The product is taken in size_t so large pages such as 70000 x 70000 do not wrap in 32
        // bits.
        if (page.samples.size() != static_cast<size_t>(page.width) * page.height) {
            TIFFErrorExt(nullptr, kModule, "%s: page %zu holds %zu samples, expected %ux%u",
                         path.c_str(), i, page.samples.size(), page.width, page.height);
            return false;
        }
    }
    // This fails when libtiff was built without the codec, for example without zlib for deflate.
    if (!TIFFIsCODECConfigured(compressionTag(encoding.compression))) {
        TIFFErrorExt(nullptr, kModule, "%s: this libtiff cannot write %s compression", path.c_str(),
                     tileCompressionName(encoding.compression));
        return false;
    }
    return true;
}

// Tiles win over strips: a non-zero tileSize returns before rowsPerStrip or libtiffStrips are
// looked at.
bool setPageTags(TIFF* tif, const TilePage& page, const TileEncoding& encoding) {
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compressionTag(encoding.compression)) == 1;
    const bool predictor = encoding.compression == TileCompression::kLzwPredictor ||
                           encoding.compression == TileCompression::kDeflatePredictor;
    if (ok && predictor) {
        ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
    }
    if (!ok) {
        return false;
    }
    if (encoding.tileSize > 0) {
        return TIFFSetField(tif, TIFFTAG_TILEWIDTH, encoding.tileSize) == 1 &&
               TIFFSetField(tif, TIFFTAG_TILELENGTH, encoding.tileSize) == 1;
    }
    // rowsPerStrip 0 gives one strip holding the whole page.
    uint32_t rows = encoding.rowsPerStrip > 0 ? encoding.rowsPerStrip : page.height;
    if (encoding.libtiffStrips) {
        // Asked of libtiff once the tags it sizes a scanline from are set.
        rows = TIFFDefaultStripSize(tif, 0);
    }
    return TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows) == 1;
}

// The rows per strip that setPageTags chose for the current page.
uint32_t stripRows(TIFF* tif, const TilePage& page) {
    uint32_t rows = 0;
    // This falls back to one strip of page.height rows when the tag cannot be read or reads as 0.
    if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows) != 1 || rows == 0) {
        return page.height;
    }
    return rows;
}

// libtiff byte-swaps and predictor-encodes the buffer it is given in place, so
// every block goes through a scratch copy and the caller's pages stay intact.
bool writeStrips(TIFF* tif, const TilePage& page, uint32_t rowsPerStrip, bool lastFirst,
                 std::vector<uint16_t>& scratch) {
    // The strip count is a ceiling division. For example, height 100 with 32 rows gives 4 strips,
    // and the last one holds 4 rows.
    const uint32_t rows = rowsPerStrip > 0 ? std::min(rowsPerStrip, page.height) : page.height;
    scratch.resize(static_cast<size_t>(rows) * page.width);
    const uint32_t strips = rows > 0 ? (page.height + rows - 1) / rows : 0;
    for (uint32_t i = 0; i < strips; ++i) {
        // With lastFirst the strip numbers keep their place in the image. Only the order in which
        // the encoded data lands in the file is reversed.
        const uint32_t strip = lastFirst ? strips - 1 - i : i;
        const uint32_t row = strip * rows;
        const uint32_t count = std::min(rows, page.height - row);
        const size_t samples = static_cast<size_t>(count) * page.width;
        std::memcpy(scratch.data(), page.samples.data() + static_cast<size_t>(row) * page.width,
                    samples * sizeof(uint16_t));
        const auto bytes = static_cast<tmsize_t>(samples * sizeof(uint16_t));
        // libtiff returns the byte count written, or -1 on failure, so any other value counts as
        // an error.
        if (TIFFWriteEncodedStrip(tif, strip, scratch.data(), bytes) != bytes) {
            return false;
        }
    }
    return true;
}

bool writeTiles(TIFF* tif, const TilePage& page, uint32_t tileSize,
                std::vector<uint16_t>& scratch) {
    const size_t tileSamples = static_cast<size_t>(tileSize) * tileSize;
    const auto bytes = static_cast<tmsize_t>(tileSamples * sizeof(uint16_t));
    scratch.resize(tileSamples);
    // The step shrinks to the remainder on the last tile, so y lands exactly on page.height. For
    // example, height 40 with tile 16 visits 0, 16 and 32, then 32 + 8 ends the loop.
    for (uint32_t y = 0; y < page.height; y += std::min(tileSize, page.height - y)) {
        const uint32_t rows = std::min(tileSize, page.height - y);
        for (uint32_t x = 0; x < page.width; x += std::min(tileSize, page.width - x)) {
            const uint32_t columns = std::min(tileSize, page.width - x);
            // Edge tiles reach past the page; the part outside reads as 0.
            std::fill(scratch.begin(), scratch.end(), uint16_t{0});
            for (uint32_t r = 0; r < rows; ++r) {
                const uint16_t* from =
                    page.samples.data() + static_cast<size_t>(y + r) * page.width + x;
                std::memcpy(scratch.data() + static_cast<size_t>(r) * tileSize, from,
                            columns * sizeof(uint16_t));
            }
            // TIFFComputeTile maps the tile's top-left sample to its tile index. Every tile is
            // written at full size, edge tiles included.
            if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), scratch.data(),
                                     bytes) != bytes) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool writeTileFile(const std::string& path, const std::vector<TilePage>& pages,
                   const TileEncoding& encoding) {
    if (!checkRequest(path, pages, encoding)) {
        return false;
    }
    // The mode adds '8' for BigTIFF and then 'b' or 'l' for byte order, so BigTIFF little-endian
    // gives "w8l".
    std::string mode = "w";
    if (encoding.bigTiff) {
        mode += '8';
    }
    mode += encoding.bigEndian ? 'b' : 'l';
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    if (tif == nullptr) {
        return false;
    }
    std::vector<uint16_t> scratch;
    bool ok = true;
    for (const TilePage& page : pages) {
        // The && chain skips the sample writes when a tag fails. Each page ends with its own
        // directory, so every page becomes the next page of the file.
        ok = setPageTags(tif, page, encoding) &&
             (encoding.tileSize > 0 ? writeTiles(tif, page, encoding.tileSize, scratch)
                                    : writeStrips(tif, page, stripRows(tif, page),
                                                  encoding.stripsLastFirst, scratch)) &&
             TIFFWriteDirectory(tif) == 1;
        if (!ok) {
            break;
        }
    }
    // The handle is closed before the file is removed, on success and on failure alike.
    TIFFClose(tif);
    if (!ok) {
        // A half-written file would only mislead whoever reads the directory next.
        std::remove(path.c_str());
    }
    return ok;
}

bool parseTileCompression(const std::string& name, TileCompression& compression) {
    for (const auto& entry : kCompressionNames) {
        if (name == entry.name) {
            compression = entry.value;
            return true;
        }
    }
    return false;
}

const char* tileCompressionName(TileCompression compression) {
    for (const auto& entry : kCompressionNames) {
        if (entry.value == compression) {
            return entry.name;
        }
    }
    // Values missing from the table report as "none", matching compressionTag's default.
    return "none";
}

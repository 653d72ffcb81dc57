#include "tile_model.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <memory>

namespace {

// Open as the tool does, so any difference is the tool's and not libtiff's.
constexpr char kOpenMode[] = "rmc";
constexpr int64_t kClassicLimit = 2147483647;

// libtiff's handlers are global and the stitch reports from its worker
// threads too; the model only reads the counts between stitches.
std::atomic<uint64_t> errorCount{0};
std::atomic<uint64_t> warningCount{0};

void countError(const char*, const char*, va_list) {
    ++errorCount;
}
void countWarning(const char*, const char*, va_list) {
    ++warningCount;
}

struct Closer {
    void operator()(TIFF* tif) const {
        if (tif != nullptr) {
            TIFFClose(tif);
        }
    }
};

bool pageFormatOk(TIFF* tif, uint32_t& width, uint32_t& height) {
    uint16_t bits = 0;
    // Grey pages may leave the tag out: then they have one sample per pixel.
    uint16_t samples = 1;
    return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
           TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) &&
           TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) &&
           (TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) || true) && bits == 16 &&
           samples == 1;
}

// A strip or TIFF tile with no bytes of its own in the file (none counted,
// none there, or at offset 0, where the header is) leaves its samples 0.
// Asked for anyway, libtiff fails on it row by row but, uncompressed and
// whole, takes the header for samples.
bool noData(TIFF* tif, uint32_t strile, uint64_t fileBytes) {
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    return TIFFGetStrileByteCount(tif, strile) == 0 || offset == 0 || offset >= fileBytes;
}

uint64_t fileSize(TIFF* tif) {
    struct stat st;
    return fstat(TIFFFileno(tif), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint32_t rowsPerStrip(TIFF* tif, const ModelPage& page) {
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    return std::min(rows == 0 ? page.height : rows, page.height);
}

bool decodeRows(TIFF* tif, ModelPage& page) {
    const tmsize_t scanline = TIFFScanlineSize(tif);
    if (scanline < static_cast<tmsize_t>(page.width) * 2) {
        return false;
    }
    const uint32_t stripRows = rowsPerStrip(tif, page);
    const uint64_t fileBytes = fileSize(tif);
    std::vector<uint16_t> row(static_cast<size_t>(scanline) / 2 + 1);
    for (uint64_t r = 0; r < page.height; ++r) {
        if (noData(tif, static_cast<uint32_t>(r / stripRows), fileBytes)) {
            r = r / stripRows * stripRows + (stripRows - 1);  // on at the next strip
            continue;
        }
        // As the tool does: what a decoder that stops early leaves is zero,
        // not the row before.
        std::fill(row.begin(), row.end(), 0);
        if (TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(r), 0) < 0) {
            return false;
        }
        std::copy_n(row.begin(), page.width, page.samples.begin() + r * page.width);
    }
    return true;
}

bool decodeWholeStrips(TIFF* tif, ModelPage& page) {
    const uint32_t stripRows = rowsPerStrip(tif, page);
    const uint64_t fileBytes = fileSize(tif);
    uint32_t strip = 0;
    for (uint32_t r = 0; r < page.height; r += stripRows, ++strip) {
        if (noData(tif, strip, fileBytes)) {
            continue;
        }
        const uint32_t rows = std::min(stripRows, page.height - r);
        const tmsize_t bytes = static_cast<tmsize_t>(uint64_t{rows} * page.width * 2);
        if (TIFFReadEncodedStrip(tif, strip, page.samples.data() + size_t{r} * page.width, bytes) !=
            bytes) {
            return false;
        }
    }
    return true;
}

bool decodeTiles(TIFF* tif, ModelPage& page) {
    uint32_t tw = 0;
    uint32_t tl = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl) ||
        tw == 0 || tl == 0 || TIFFTileSize64(tif) != uint64_t{tw} * tl * 2) {
        return false;
    }
    std::vector<uint16_t> tile(size_t{tw} * tl);
    const uint64_t fileBytes = fileSize(tif);
    for (uint32_t y = 0; y < page.height; y += std::min(tl, page.height - y)) {
        for (uint32_t x = 0; x < page.width; x += std::min(tw, page.width - x)) {
            if (noData(tif, TIFFComputeTile(tif, x, y, 0, 0), fileBytes)) {
                continue;
            }
            std::fill(tile.begin(), tile.end(), 0);  // not the tile before
            if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0) {
                return false;
            }
            const uint32_t rows = std::min(tl, page.height - y);
            const uint32_t columns = std::min(tw, page.width - x);
            for (uint32_t r = 0; r < rows; ++r) {
                std::copy_n(tile.begin() + size_t{r} * tw, columns,
                            page.samples.begin() + size_t{y + r} * page.width + x);
            }
        }
    }
    return true;
}

}  // namespace

void quietTiff() {
    TIFFSetErrorHandler(countError);
    TIFFSetWarningHandler(countWarning);
}

TileFacts readTileFacts(const std::string& path, int64_t pageCap) {
    TileFacts facts;
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), kOpenMode));
    if (!tif) {
        return facts;
    }
    facts.opened = true;
    do {
        ++facts.pages;
        uint32_t width = 0;
        uint32_t height = 0;
        if (!pageFormatOk(tif.get(), width, height)) {
            facts.formatOk = false;
        }
        if (facts.pages == 1) {
            facts.firstWidth = width;
            facts.firstHeight = height;
        }
        facts.allPageSamples += uint64_t{width} * height;
        facts.allPageRows += height;
        facts.allStriles +=
            TIFFIsTiled(tif.get()) ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
        facts.widestRow = std::max<uint64_t>(facts.widestRow, width);
        uint32_t tw = 0;
        uint32_t tl = 0;
        if (TIFFIsTiled(tif.get()) && TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw) &&
            TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tl)) {
            facts.largestTileSamples = std::max(facts.largestTileSamples, uint64_t{tw} * tl);
        }
    } while (facts.pages <= pageCap && TIFFReadDirectory(tif.get()));
    return facts;
}

namespace {

bool decodeTileOnce(const std::string& path, bool wholeStrips, std::vector<ModelPage>& pages) {
    pages.clear();
    const uint64_t errorsBefore = errorCount;
    std::unique_ptr<TIFF, Closer> tif(TIFFOpen(path.c_str(), kOpenMode));
    if (!tif) {
        return false;
    }
    do {
        ModelPage page;
        if (!pageFormatOk(tif.get(), page.width, page.height)) {
            return false;
        }
        page.samples.assign(size_t{page.width} * page.height, 0);
        // A decoder that warns has patched damaged data up (PackBits drops
        // a run that crosses the end of what was asked for, say): such
        // samples are no measure of the tool.
        const uint64_t warningsBefore = warningCount;
        bool ok = false;
        if (TIFFIsTiled(tif.get())) {
            ok = decodeTiles(tif.get(), page);
        } else {
            ok = wholeStrips ? decodeWholeStrips(tif.get(), page) : decodeRows(tif.get(), page);
        }
        if (!ok || warningCount != warningsBefore) {
            return false;
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif.get()));
    return errorCount == errorsBefore;
}

}  // namespace

bool decodeTile(const std::string& path, std::vector<ModelPage>& pages) {
    // Damaged data can decode differently, without a word from libtiff, when
    // a strip is asked for whole than when it is asked for row by row
    // (deflate, for one, goes through a different inflater for a whole
    // strip). The tool may do either, so only data that decodes the same
    // both ways is compared.
    std::vector<ModelPage> byRows;
    if (!decodeTileOnce(path, true, pages) || !decodeTileOnce(path, false, byRows) ||
        pages.size() != byRows.size()) {
        return false;
    }
    for (size_t p = 0; p < pages.size(); ++p) {
        if (pages[p].samples != byRows[p].samples) {
            return false;
        }
    }
    return true;
}

bool modelStack(const GridSettings& grid, uint64_t tileCount, const std::vector<ModelPage>& pages,
                int64_t pageCount, ModelStack& stack) {
    const int64_t X = grid.x_size;
    const int64_t Y = grid.y_size;
    auto pitch = [&](int64_t size) { return (100 - int64_t{grid.overlap}) * size / 100; };
    const ModelPage& first = pages.at(0);
    const int64_t mosaicWidth = first.width + pitch(first.width) * (X - 1);
    const int64_t mosaicHeight = first.height + pitch(first.height) * (Y - 1);
    if (mosaicWidth > kClassicLimit || mosaicHeight > kClassicLimit ||
        mosaicWidth * mosaicHeight > kClassicLimit) {
        return false;
    }
    stack.width = mosaicHeight;
    stack.length = mosaicWidth;
    stack.pageCount = pageCount;
    const int64_t pageSize = stack.width * stack.length;
    stack.samples.assign(static_cast<size_t>(pageSize * pageCount), 0);
    const uint64_t cells = std::min<uint64_t>(uint64_t(X * Y), tileCount);
    for (uint64_t n = 0; n < cells; ++n) {
        const int64_t xPos = static_cast<int64_t>(n % uint64_t(X));
        const int64_t yPos = static_cast<int64_t>(n / uint64_t(X));
        for (int64_t p = 0; p < pageCount && p < static_cast<int64_t>(pages.size()); ++p) {
            const ModelPage& t = pages[static_cast<size_t>(p)];
            const int64_t xOrigin = pitch(t.width) * (X - 1 - xPos);
            const int64_t yOrigin = pitch(t.height) * (Y - 1 - yPos);
            for (int64_t k = 0; k < t.height; ++k) {
                const int64_t y = yOrigin + k;  // stack column
                if (y >= stack.width) {
                    break;
                }
                for (int64_t l = 0; l < t.width; ++l) {
                    const int64_t x = xOrigin + l;
                    if (x >= stack.length) {
                        break;
                    }
                    const int64_t row = stack.length - 1 - x;
                    uint16_t& s =
                        stack.samples[static_cast<size_t>(p * pageSize + row * stack.width + y)];
                    s = std::max(s, t.samples[static_cast<size_t>(k * t.width + l)]);
                }
            }
        }
    }
    return true;
}

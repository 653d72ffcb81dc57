// Pages with the horizontal predictor, whose sums the reader undoes itself:
// each reader must give what libtiff's own predictor gives, sample for sample
// and row for row, on intact pages and on damaged ones.
#include "mosaic/horizontal_predictor.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <string>
#include <vector>

#include "mosaic/open_tile.h"
#include "mosaic/page_header.h"
#include "mosaic/read_page.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

constexpr uint32_t kWidth = 45;  // a tail past the blocks of eight
// 37 leaves a partial last strip for strips of 3 (one row) and of 5 (two rows), and a partial last
// row of TIFF tiles of 16.
constexpr uint32_t kHeight = 37;
// Two pages, so that after damage to the first page the second page can still be checked against
// the samples written.
constexpr int kPages = 2;

struct Layout {
    const char* name;
    uint32_t rowsPerStrip;  // strips; 0 with TIFF tiles
    uint32_t tileSize;      // TIFF tiles of this size; 0 with strips
    // The reader the tool is made to use on this layout.
    PageReader reader;
};

// One page's samples and which rows a reader delivered.
struct Decoded {
    // Both readers start from zeros and unmarked rows, so rows that neither delivers compare
    // equal.
    std::vector<uint16_t> samples = std::vector<uint16_t>(kWidth * kHeight, 0);
    std::vector<bool> rows = std::vector<bool>(kHeight, false);
};

// Writes the pages as 16-bit grey directories with the horizontal predictor, little-endian ("wl")
// or big-endian ("wb"). It returns false as soon as any libtiff call fails.
bool writePredictorTile(const std::string& path, uint16_t codec, bool bigEndian,
                        const Layout& layout, const std::vector<TilePage>& pages) {
    TiffHandle tif(TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl"));
    if (!tif) {
        return false;
    }
    TIFF* t = tif.get();
    for (const TilePage& page : pages) {
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth) &&
                  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
                  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(t, TIFFTAG_COMPRESSION, codec) &&
                  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        if (layout.tileSize > 0) {
            const uint32_t size = layout.tileSize;
            ok = ok && TIFFSetField(t, TIFFTAG_TILEWIDTH, size) &&
                 TIFFSetField(t, TIFFTAG_TILELENGTH, size);
            // One buffer is reused for every TIFF tile. Cells past the page's right or bottom edge
            // are filled with 0.
            std::vector<uint16_t> tile(size * size);
            for (uint32_t y = 0; ok && y < kHeight; y += size) {
                for (uint32_t x = 0; ok && x < kWidth; x += size) {
                    for (uint32_t r = 0; r < size; ++r) {
                        for (uint32_t c = 0; c < size; ++c) {
                            const bool inside = y + r < kHeight && x + c < kWidth;
                            tile[r * size + c] =
                                inside ? page.samples[(y + r) * kWidth + x + c] : 0;
                        }
                    }
                    // TIFFWriteTile returns the bytes written, or -1 on error.
                    ok = TIFFWriteTile(t, tile.data(), x, y, 0, 0) > 0;
                }
            }
        } else {
            ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
            std::vector<uint16_t> row(kWidth);
            for (uint32_t y = 0; ok && y < kHeight; ++y) {
                std::memcpy(row.data(), &page.samples[y * kWidth], kWidth * sizeof(uint16_t));
                // TIFFWriteScanline returns 1 on success; libtiff groups the rows into strips of
                // rowsPerStrip.
                ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
            }
        }
        // TIFFWriteDirectory closes this page, so the next pass of the loop starts a new
        // directory.
        if (!ok || !TIFFWriteDirectory(t)) {
            return false;
        }
    }
    return true;
}

// The page read by the tool's reader, the predictor undone by the reader.
Decoded readWithReader(TIFF* tif, PageReader reader) {
    // The header is read as the tool reads it, then its reader is replaced, so every layout can be
    // tried with the reader named in Layout.
    PageHeader header = readPageHeader(tif, kWidth, kHeight);
    header.reader = reader;
    // The landing covers the whole page, so every decoded rectangle reaches the sink.
    PageLanding landing;
    landing.columnEnd = kWidth;
    landing.rowEnd = kHeight;
    Decoded page;
    // Copies each decoded rectangle into the page, stepping through its samples by stride, and
    // marks each of its rows as delivered.
    const RectSink sink = [&page](const DecodedRect& rect) {
        for (int64_t r = 0; r < rect.rows; ++r) {
            const int64_t row = rect.firstRow + r;
            for (int64_t c = 0; c < rect.columns; ++c) {
                page.samples[row * kWidth + rect.firstColumn + c] =
                    rect.samples[r * rect.stride + c];
            }
            page.rows[row] = true;
        }
    };
    DecodeBuffer buffer;
    readPage(tif, header, landing, sink, buffer);
    return page;
}

// The page as libtiff decodes it with its own predictor, through the calls
// the reader makes: a strip or TIFF tile whole, or row by row.
Decoded readWithLibtiff(TIFF* tif, const Layout& layout) {
    Decoded page;
    // Each tile buffer is zeroed before it is read. Only the part inside the page is copied, and a
    // tile that fails to read marks none of its rows.
    if (layout.tileSize > 0) {
        const uint32_t size = layout.tileSize;
        std::vector<uint16_t> tile(size * size);
        for (uint32_t y = 0; y < kHeight; y += size) {
            for (uint32_t x = 0; x < kWidth; x += size) {
                std::fill(tile.begin(), tile.end(), 0);
                const tmsize_t got =
                    TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), tile.data(),
                                        static_cast<tmsize_t>(tile.size() * sizeof(uint16_t)));
                for (uint32_t r = 0; got > 0 && r < size && y + r < kHeight; ++r) {
                    for (uint32_t c = 0; c < size && x + c < kWidth; ++c) {
                        page.samples[(y + r) * kWidth + x + c] = tile[r * size + c];
                    }
                    page.rows[y + r] = true;  // as a placed rectangle marks it
                }
            }
        }
        return page;
    }
    const uint32_t strip = layout.rowsPerStrip;
    for (uint32_t first = 0; first < kHeight; first += strip) {
        // The last strip may be shorter, for example 37 - 36 = 1 row with strips of 3.
        const uint32_t rows = std::min(strip, kHeight - first);
        uint16_t* into = &page.samples[first * kWidth];
        if (layout.reader == PageReader::kWholeStrips) {
            const tmsize_t got = TIFFReadEncodedStrip(
                tif, first / strip, into, static_cast<tmsize_t>(rows * kWidth * sizeof(uint16_t)));
            for (uint32_t r = 0; got > 0 && r < rows; ++r) {
                page.rows[first + r] = true;
            }
            if (got <= 0) {
                // A failed strip is zeroed in full and none of its rows are marked.
                std::fill(into, into + rows * kWidth, 0);
            }
            continue;
        }
        // Row by row; a strip that fails once is left for the next one.
        for (uint32_t r = 0; r < rows; ++r) {
            // TIFFReadScanline returns -1 on error. The rest of the strip is then zeroed and left
            // unmarked, and reading goes on with the next strip.
            if (TIFFReadScanline(tif, into + r * kWidth, first + r, 0) < 0) {
                std::fill(into + r * kWidth, into + rows * kWidth, 0);
                break;
            }
            page.rows[first + r] = true;
        }
    }
    return page;
}

// A run of bytes overwritten in the second strip or TIFF tile of the first
// page, or its only one.
void damage(const std::string& path, bool atStart) {
    uint64_t offset = 0;
    uint64_t bytes = 0;
    {
        // Mode "rm" opens the file for reading without memory mapping. The handle closes at the
        // end of this block, before the file is rewritten.
        TiffHandle tif(TIFFOpen(path.c_str(), "rm"));
        ASSERT_TRUE(tif);
        // TIFFNumberOfStrips also counts TIFF tiles, so index 1 is the second strip or tile
        // whenever there is more than one.
        const uint32_t strile = TIFFNumberOfStrips(tif.get()) > 1 ? 1 : 0;
        offset = TIFFGetStrileOffset(tif.get(), strile);
        bytes = TIFFGetStrileByteCount(tif.get(), strile);
    }
    std::string file = readWholeFile(path);
    // Either the first bytes of the strip or tile's data, or bytes from its middle.
    const uint64_t at = atStart ? offset : offset + bytes / 2;
    ASSERT_LE(at + 8, file.size());
    // At most 8 bytes are overwritten, never past the end of that strip or tile's data, each with
    // 0xA5 XOR its offset.
    for (uint64_t i = at; i < at + 8 && i < offset + bytes; ++i) {
        file[i] = static_cast<char>(0xA5 ^ i);
    }
    writeWholeFile(path, file);
}

TEST(HorizontalPredictor, EachReaderGivesWhatLibtiffsPredictorGives) {
    // Damaged pages make libtiff report errors and warnings, so both handlers are set to nullptr
    // during the test and restored at its end.
    TIFFErrorHandler savedErrors = TIFFSetErrorHandler(nullptr);
    TIFFErrorHandler savedWarnings = TIFFSetWarningHandler(nullptr);
    const Layout layouts[] = {
        {"strips of 3 rows", 3, 0, PageReader::kWholeStrips},
        {"one strip, row by row", kHeight, 0, PageReader::kScanlineBlocks},
        {"strips of 5 rows, row by row", 5, 0, PageReader::kScanlineBlocks},
        {"TIFF tiles of 16", 0, 16, PageReader::kTiffTiles},
    };
    const struct {
        const char* name;
        uint16_t codec;
    } codecs[] = {{"LZW", COMPRESSION_LZW},
                  {"deflate", COMPRESSION_ADOBE_DEFLATE},
                  {"zstd", COMPRESSION_ZSTD}};
    enum class Damage { kNone, kStripStart, kStripMiddle };
    // One set of pages is written in every combination, so every result can be checked against the
    // same samples.
    const std::vector<TilePage> pages = randomTiles(1, kWidth, kHeight, kPages, 7)[0];
    TempDir dir;
    for (const auto& codec : codecs) {
        // A codec this libtiff was built without is skipped here; the next test prints which ones.
        if (!TIFFIsCODECConfigured(codec.codec)) {
            continue;  // said below
        }
        for (const Layout& layout : layouts) {
            for (const bool bigEndian : {false, true}) {
                for (const Damage harm :
                     {Damage::kNone, Damage::kStripStart, Damage::kStripMiddle}) {
                    SCOPED_TRACE(std::string(codec.name) + ", " + layout.name +
                                 (bigEndian ? ", big-endian" : "") +
                                 (harm == Damage::kNone         ? ""
                                  : harm == Damage::kStripStart ? ", damaged at a strip's start"
                                                                : ", damaged in a strip"));
                    const std::string path = dir.file("tile.tif");
                    ASSERT_TRUE(writePredictorTile(path, codec.codec, bigEndian, layout, pages));
                    if (harm != Damage::kNone) {
                        damage(path, harm == Damage::kStripStart);
                    }
                    // Each reader gets its own handle, so the state libtiff keeps while one reads
                    // cannot change what the other decodes.
                    TiffHandle ours = openTile(path, nullptr, nullptr);
                    TiffHandle theirs(TIFFOpen(path.c_str(), "rm"));
                    ASSERT_TRUE(ours && theirs);
                    for (int page = 0; page < kPages; ++page) {
                        ASSERT_TRUE(TIFFSetDirectory(ours.get(), static_cast<tdir_t>(page)));
                        ASSERT_TRUE(TIFFSetDirectory(theirs.get(), static_cast<tdir_t>(page)));
                        const Decoded got = readWithReader(ours.get(), layout.reader);
                        const Decoded want = readWithLibtiff(theirs.get(), layout);
                        // The rows delivered must match as well as the samples, so a damaged strip
                        // must be given up exactly where libtiff gives it up.
                        EXPECT_EQ(got.rows, want.rows) << "page " << page;
                        EXPECT_EQ(got.samples, want.samples) << "page " << page;
                        // Only the first page is damaged, so the second page, and every page of an
                        // intact file, must also equal the samples that were written.
                        if (harm == Damage::kNone || page > 0) {
                            EXPECT_EQ(got.samples, pages[page].samples) << "page " << page;
                        }
                    }
                }
            }
        }
    }
    TIFFSetErrorHandler(savedErrors);
    TIFFSetWarningHandler(savedWarnings);
}

// Without this the reader would still be right, but as slow as before.
TEST(HorizontalPredictor, ThisLibtiffLeavesThePredictorToTheReader) {
    TempDir dir;
    const std::vector<TilePage> pages = randomTiles(1, kWidth, kHeight, 1, 3)[0];
    const Layout strips{"strips", 4, 0, PageReader::kWholeStrips};
    for (const uint16_t codec : {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ZSTD}) {
        // A codec this libtiff was built without is reported on standard output and skipped, not
        // counted as a failure.
        if (!TIFFIsCODECConfigured(codec)) {
            std::printf("compression %u: this libtiff has no such codec, not tried\n", codec);
            continue;
        }
        const std::string path = dir.file("tile.tif");
        ASSERT_TRUE(writePredictorTile(path, codec, false, strips, pages));
        TiffHandle tif = openTile(path, nullptr, nullptr);
        ASSERT_TRUE(tif);
        // takeOverPredictor must succeed for every codec that is built in, so that the tool's
        // reader, not libtiff, undoes the predictor's sums.
        EXPECT_TRUE(takeOverPredictor(tif.get())) << "compression " << codec;
    }
}

}  // namespace

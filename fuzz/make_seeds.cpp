// quiltra-fuzz-seeds DIR: writes the seed inputs of the fuzz targets,
// DIR/tile/*.tif, DIR/description/*.txt and DIR/positions/*.txt: small tiles
// in every encoding the tool reads, written by the project's tile writer,
// damaged tiles built byte by byte, description files and number texts of
// every shape the readers know, and tile configurations. The checked-in fuzz/corpus was made by it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_tiff.h"
#include "tile_writer.h"

namespace {

// Set once by main from its argument; every path written or read below is relative to it.
std::string outDir;
// Cleared by any write that fails, while the writers go on with the other seeds; main turns it
// into exit status 1.
bool ok = true;

// A linear congruential step on 32-bit unsigned arithmetic, so it wraps and repeats the same
// sequence for the same seed on every run. The low bits of such a generator cycle quickly, so the
// top 24 bits are returned instead.
uint32_t nextRandom(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
}

// Pseudo-random samples over the whole 16-bit range, so overlaps show which wins.
TilePage noisyPage(uint32_t width, uint32_t height, uint32_t seed) {
    // The sample count is taken in size_t so width times height is not a 32-bit product. The seed
    // is a by-value copy advanced once per sample, so pages with different seeds differ.
    TilePage page{width, height, std::vector<uint16_t>(size_t{width} * height)};
    for (uint16_t& s : page.samples) {
        s = static_cast<uint16_t>(nextRandom(seed));
    }
    return page;
}

// Blocks of equal samples, which compress well, for larger pages.
TilePage smoothPage(uint32_t width, uint32_t height) {
    TilePage page{width, height, std::vector<uint16_t>(size_t{width} * height)};
    for (uint32_t k = 0; k < height; ++k) {
        for (uint32_t l = 0; l < width; ++l) {
            // Steps by 2500 every 8 columns and by 40 every 8 rows. For example, column 17 and row
            // 9 give 2 * 2500 + 1 * 40 = 5040. The largest page here is 200 x 150, which peaks at
            // 24 * 2500 + 18 * 40 = 60720, still inside 16 bits.
            page.samples[size_t{k} * width + l] =
                static_cast<uint16_t>((l / 8) * 2500 + (k / 8) * 40);
        }
    }
    return page;
}

void writeBytes(const std::string& name, const std::string& bytes) {
    // Opening with trunc means running the tool again overwrites older seeds.
    std::ofstream out(outDir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "quiltra-fuzz-seeds: cannot write %s\n", name.c_str());
        ok = false;
    }
}

// Reads back a seed this run already wrote. If the file is missing, the stream yields no bytes and
// the result is empty.
std::string readBytes(const std::string& name) {
    std::ifstream in(outDir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes under tile/ with the project's writer; a false result only clears ok.
void tile(const std::string& name, const std::vector<TilePage>& pages, const TileEncoding& e) {
    if (!writeTileFile(outDir + "/tile/" + name, pages, e)) {
        ok = false;
    }
}

// The defaults let each call name only the settings it changes from little-endian classic TIFF.
TileEncoding encoding(TileCompression c, bool bigEndian = false, bool bigTiff = false,
                      uint32_t tileSize = 0, uint32_t rowsPerStrip = 0) {
    TileEncoding e;
    e.compression = c;
    e.bigEndian = bigEndian;
    e.bigTiff = bigTiff;
    e.tileSize = tileSize;
    e.rowsPerStrip = rowsPerStrip;
    return e;
}

void writeTileSeeds() {
    using C = TileCompression;
    // One page reused across the encodings, so those seeds differ only in how they are encoded.
    const std::vector<TilePage> one = {noisyPage(24, 17, 1)};
    tile("le-strip.tif", one, encoding(C::kNone));
    tile("be-strip.tif", one, encoding(C::kNone, true));
    tile("bigtiff-le.tif", one, encoding(C::kNone, false, true));
    tile("bigtiff-be.tif", one, encoding(C::kNone, true, true));
    tile("lzw.tif", one, encoding(C::kLzw));
    tile("lzw-predictor-le.tif", one, encoding(C::kLzwPredictor));
    tile("lzw-predictor-be.tif", one, encoding(C::kLzwPredictor, true));
    tile("packbits.tif", one, encoding(C::kPackBits));
    tile("deflate.tif", one, encoding(C::kDeflate));
    tile("deflate-be-bigtiff.tif", one, encoding(C::kDeflate, true, true));
    // 31 rows at 5 rows per strip make 7 strips, and the last strip holds a single row.
    tile("strips-5-rows.tif", {noisyPage(23, 31, 2)}, encoding(C::kNone, false, false, 0, 5));
    tile("strips-1-row-lzw.tif", {noisyPage(13, 11, 3)}, encoding(C::kLzw, false, false, 0, 1));
    tile("strips-3-rows-packbits-be.tif", {noisyPage(19, 10, 4)},
         encoding(C::kPackBits, true, false, 0, 3));
    // 16 x 16 tiles over 40 x 33 give 3 x 3 tiles, and the right and bottom ones are only partly
    // covered.
    tile("tiled-16.tif", {noisyPage(40, 33, 5)}, encoding(C::kNone, false, false, 16));
    tile("tiled-32-lzw-predictor-be.tif", {noisyPage(35, 37, 6)},
         encoding(C::kLzwPredictor, true, false, 32));
    tile("tiled-16-deflate-bigtiff.tif", {noisyPage(20, 18, 7)},
         encoding(C::kDeflate, false, true, 16));
    tile("tiled-16-packbits.tif", {noisyPage(17, 16, 8)}, encoding(C::kPackBits, false, false, 16));
    tile("tiled-pages.tif", {noisyPage(18, 20, 9), noisyPage(18, 20, 10)},
         encoding(C::kNone, true, false, 16));
    tile("pages-3.tif", {noisyPage(24, 17, 11), noisyPage(24, 17, 12), noisyPage(24, 17, 13)},
         encoding(C::kNone));
    // Later pages larger and smaller than the first: clipped, and leaving 0.
    tile("pages-sizes.tif", {noisyPage(20, 12, 14), noisyPage(33, 40, 15), noisyPage(7, 5, 16)},
         encoding(C::kNone));
    tile("pages-sizes-lzw-strips.tif", {noisyPage(16, 9, 17), noisyPage(9, 30, 18)},
         encoding(C::kLzw, false, false, 0, 4));
    tile("one-sample.tif", {noisyPage(1, 1, 19)}, encoding(C::kNone));
    tile("eight-by-eight.tif", {noisyPage(8, 8, 20)}, encoding(C::kNone));
    tile("odd-17x9.tif", {noisyPage(17, 9, 21), noisyPage(17, 9, 22)}, encoding(C::kNone));
    tile("wide-300x2.tif", {noisyPage(300, 2, 23)}, encoding(C::kNone));
    tile("tall-2x300.tif", {noisyPage(2, 300, 24)}, encoding(C::kNone, true));
    tile("smooth-deflate-200x150.tif", {smoothPage(200, 150)}, encoding(C::kDeflate));
    tile("smooth-lzw-predictor-tiled.tif", {smoothPage(100, 70)},
         encoding(C::kLzwPredictor, false, false, 32));
}

// TIFF field type codes for the values setTag writes.
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;

void raw(const std::string& name, const std::vector<RawPage>& pages) {
    writeBytes("tile/" + name, rawTiff(pages));
}

// Each index is multiplied by a large odd constant and bits from 16 upward are kept, scattering
// the values. For example, index 1 gives 2654435761 >> 16 = 40503.
std::vector<uint16_t> ramp(size_t count) {
    std::vector<uint16_t> s(count);
    for (size_t i = 0; i < count; ++i) {
        s[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    }
    return s;
}

void writeDamagedTileSeeds() {
    // Each damaged variant below is a copy of this 6 x 5 page with one thing changed, so a failure
    // points at that one change.
    const RawPage good = rawGreyPage(6, 5, ramp(30));
    raw("raw-good.tif", {good});
    for (const auto& [tag, name] : {std::pair<uint16_t, const char*>{256, "no-width"},
                                    {257, "no-length"},
                                    {258, "no-bits-per-sample"},
                                    {277, "no-samples-per-pixel"},
                                    {273, "no-strip-offsets"},
                                    {279, "no-strip-byte-counts"}}) {
        // A copy, so good stays whole for the later variants.
        RawPage page = good;
        dropTag(page, tag);
        raw(std::string(name) + ".tif", {page});
    }
    RawPage eightBit = rawGreyPage(6, 5, ramp(15));
    setTag(eightBit, 258, kShort, 8);
    raw("eight-bit.tif", {eightBit});
    RawPage rgb = good;
    setTag(rgb, 277, kShort, 3);
    raw("three-samples.tif", {rgb});
    // The first page is sound, so the fault appears only when the second directory is read.
    raw("second-page-eight-bit.tif", {good, eightBit});

    // Dimensions far beyond the data.
    RawPage huge = rawGreyPage(2000, 2000, ramp(16));
    raw("claims-2000x2000.tif", {huge});
    RawPage hugeLater = rawGreyPage(100000, 3000, ramp(16));
    raw("later-page-claims-100000x3000.tif", {good, hugeLater});
    RawPage manyStrips = rawGreyPage(50, 1000, ramp(50));
    // RowsPerStrip 1 on 1000 rows implies 1000 strips.
    setTag(manyStrips, 278, kLong, 1);
    raw("claims-1000-strips-gives-1.tif", {manyStrips});
    // 16 x 16 tiles over 2000 x 1000 claim 125 * 63 = 7875 tiles, while only 256 samples of data
    // exist. The strip tags are dropped so only the tile tags describe the layout.
    RawPage tiled = rawGreyPage(2000, 1000, ramp(256));
    dropTag(tiled, 273);
    dropTag(tiled, 278);
    dropTag(tiled, 279);
    setTag(tiled, 322, kShort, 16);
    setTag(tiled, 323, kShort, 16);
    // 512 bytes is one 16 x 16 tile of two-byte samples.
    setTag(tiled, 325, kLong, 512);
    // A placeholder is set first so that the entry count in the offset below already includes this
    // tag.
    setTag(tiled, 324, kLong, 0);
    // The one tile's data sits right after the IFD, where rawTiff puts the pixels.
    setTag(tiled, 324, kLong, static_cast<uint32_t>(8 + 2 + 12 * tiled.entries.size() + 4));
    raw("tiled-claims-7875-tiles-gives-1.tif", {tiled});

    // Strip data that is not where or as long as the tags say.
    RawPage beyond = good;
    // 1 GiB, far past the end of any seed here.
    setTag(beyond, 273, kLong, 1u << 30);
    raw("strip-beyond-end.tif", {beyond});
    RawPage shortCount = good;
    setTag(shortCount, 279, kLong, 17);
    raw("strip-byte-count-short.tif", {shortCount});
    RawPage zeroCount = good;
    setTag(zeroCount, 279, kLong, 0);
    raw("strip-byte-count-zero.tif", {zeroCount});
    RawPage zeroRows = good;
    setTag(zeroRows, 278, kLong, 0);
    raw("rows-per-strip-zero.tif", {zeroRows});
    RawPage zeroWidth = rawGreyPage(0, 5, {});
    raw("zero-width.tif", {zeroWidth});
    RawPage lzwGarbage = good;
    // The compression tag now says LZW (5), and below Deflate (8) with predictor 2, while the
    // strip still holds the raw samples, so the decoder gets bytes that are not valid streams.
    setTag(lzwGarbage, 259, kShort, 5);
    raw("lzw-garbage.tif", {lzwGarbage});
    RawPage deflateGarbage = good;
    setTag(deflateGarbage, 259, kShort, 8);
    setTag(deflateGarbage, 317, kShort, 2);
    raw("deflate-predictor-garbage.tif", {deflateGarbage});

    // A next-IFD offset that points back at the IFD itself.
    std::string loop = rawTiff({good, good});
    const size_t entries = good.entries.size();
    // The first IFD starts at offset 8, so its next-IFD field follows its entries. Writing 8 there
    // low byte first sends the chain back to the start.
    const size_t nextAt = 8 + 2 + 12 * entries;
    loop[nextAt] = 8;
    loop[nextAt + 1] = loop[nextAt + 2] = loop[nextAt + 3] = 0;
    writeBytes("tile/ifd-loop.tif", loop);

    // A well-formed LZW tile cut short.
    const std::string lzw = readBytes("tile/lzw.tif");
    writeBytes("tile/lzw-truncated.tif", lzw.substr(0, lzw.size() / 2));
    const std::string tiledLzw = readBytes("tile/tiled-32-lzw-predictor-be.tif");
    writeBytes("tile/tiled-truncated.tif", tiledLzw.substr(0, tiledLzw.size() * 2 / 3));
    // Chains of pages that break: at the third directory, which lies past the
    // end, inside it, and inside the last directory's next-IFD offset.
    const std::string three = rawTiff({good, good, good});
    // Taking the bytes after the header as three blocks of equal size, this is where the third
    // begins. For example, a 308-byte file gives 8 + 200 = 208.
    const size_t third = 8 + 2 * (three.size() - 8) / 3;
    writeBytes("tile/chain-cut-at-page-3.tif", three.substr(0, third));
    writeBytes("tile/chain-cut-inside-page-3.tif", three.substr(0, third + 20));
    const std::string pages = readBytes("tile/pages-3.tif");
    writeBytes("tile/chain-cut-in-last-link.tif", pages.substr(0, pages.size() - 2));
    // A little-endian header whose first-IFD offset 8 equals the file length, so no directory can
    // be read.
    writeBytes("tile/header-only.tif", std::string("II*\0\x08\0\0\0", 8));
    writeBytes("tile/not-tiff.tif", "Montage Positions - (1) (1 by 1)\n");
}

void writeDescriptionSeeds() {
    using namespace std::string_literals;
    // Entries with an embedded NUL use the s suffix; a plain literal converted to std::string
    // would stop at the first NUL.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"readme.txt", "Montage Positions - (12) (4 by 3)\nMontage= Overlap 10\n"},
        {"crlf.txt", "Montage Positions - (20) (5 by 4)\r\n\r\nMontage= Overlap 15\r\n"},
        {"lone-cr.txt", "Montage Positions - (2) (2 by 1)\rMontage= Overlap 5\r"},
        {"ctrl-z.txt", "Montage Positions - (6) (3 by 2)\n\x1aMontage= Overlap 50\n"},
        {"mid-line.txt",
         "header Montage Positions - x (9) y (3 by 3) tail\nkey Montage= "
         "Overlap -7 more\n"},
        {"repeated.txt",
         "Montage Positions - (1) (1 by 1)\nMontage Positions - (8) (2 by 4)\n"
         "Montage= Overlap 1\nMontage= Overlap 2\n"},
        {"huge-numbers.txt",
         "Montage Positions - (99999999999999999999999) (4294967297 by "
         "-2147483649)\nMontage= Overlap 9223372036854775808\n"},
        {"nul.txt",
         "Montage Positions - (4) (2 by 2)\0 Montage= Overlap 3\n"
         "Montage= Over\0lap 4\n"s},
        {"signs-and-space.txt",
         "Montage Positions -  (+4)\t(  -2 by +3)\nMontage=\tOverlap\t+25\n"},
        {"no-settings.txt", "Grid 4 by 3\nOverlap 10\n"},
        {"broken.txt",
         "Montage Positions - (4 by 3)\nMontage Positions - (4) (x by 3)\n"
         "Montage= Overlap\n"},
        {"utf16.txt",
         "\xff\xfeM\0o\0n\0t\0a\0g\0e\0=\0 \0O\0v\0e\0r\0l\0a\0p\0 \0"
         "1\0\n\0"s},
        {"numbers.txt", "  -2147483648 tail"},
        {"number-too-big.txt", "2147483648"},
        {"number-prefix.txt", "\t\v\f\r\n 12abc"},
        {"number-fraction.txt", "2.9"},
        {"format-half.txt", "%d %*d %% %*[^x] %*[]] x%dy%5 by %d(%*[^)])"},
        {"empty.txt", ""},
    };
    // Placed under description/, which main created.
    for (const auto& [name, bytes] : files) {
        writeBytes(std::string("description/") + name, bytes);
    }
}

void writePositionsSeeds() {
    // Position lists of several shapes: a comment header, a BOM with CR line ends, odd number
    // spellings, three dimensions, repeated and path-like names, distant coordinates and bare
    // names.
    const std::pair<const char*, std::string> files[] = {
        {"fiji.txt",
         "# Define the number of dimensions we are working on\ndim = 2\n\n"
         "# Define the image coordinates\ntile_1.tif; ; (0.0, 0.0)\n"
         "tile_2.tif; ; (461.7, -2.5)\ntile_3.tif; ; (-0.5, 389.49999999999994)\n"},
        {"crlf-bom.txt",
         "\xEF\xBB\xBF"
         "dim=2\r\na;;(1e3,+2.5E1)\r\rb ; ; ( .5 , 5. )\r\n"},
        {"numbers.txt",
         "dim = 2\na; ; (NaN, 1)\nb; ; (1e400, -Infinity)\nc; ; (0x10, 3f)\n"
         "d; ; (9007199254740993, 1d)\n"},
        {"three-d.txt", "dim = 3\na.tif; ; (1, 2, 3)\n"},
        {"names.txt",
         "dim = 2\nmultiseries = false\ndim.tif; ; (1, 2)\nsub/a.tif; ; (1, 2)\n"
         "a.tif; 0; (1, 2)\na.tif; ; (3, 4)\n"},
        {"far-apart.txt", "dim = 2\na; ; (-1073741824, 0)\nb; ; (1073741824, 0)\n"},
        {"natural-names.txt",
         "t10.tif\nt2.tif\nt01.tif\nt1.tif\nT3.tif\nt99999999999999999999.tif\n"},
    };
    for (const auto& [name, bytes] : files) {
        writeBytes(std::string("positions/") + name, bytes);
    }
}

}  // namespace

// Returns 2 on wrong usage, 1 if any seed could not be written, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quiltra-fuzz-seeds DIR\n");
        return 2;
    }
    outDir = argv[1];
    // The mkdir results are ignored, so existing directories are fine; a directory that cannot be
    // made shows up later as failed writes clearing ok.
    mkdir(outDir.c_str(), 0755);
    mkdir((outDir + "/tile").c_str(), 0755);
    mkdir((outDir + "/description").c_str(), 0755);
    mkdir((outDir + "/positions").c_str(), 0755);
    // The order matters, since the damaged seeds read back tiles written by this call.
    writeTileSeeds();
    writeDamagedTileSeeds();
    writeDescriptionSeeds();
    writePositionsSeeds();
    return ok ? 0 : 1;
}

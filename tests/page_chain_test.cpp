// A tile's chain of pages: the next-directory link read from the bytes
// (unit), and end to end, a chain that breaks is damage while one that ends
// early is not.
#include "mosaic/page_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <sstream>

#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

// The bytes of a file as ReadBytes sees them.
ReadBytes readFrom(const std::string& file) {
    return [&file](uint64_t offset, unsigned char* into, size_t count) {
        if (offset > file.size() || file.size() - offset < count) {
            return false;
        }
        std::copy_n(file.begin() + static_cast<ptrdiff_t>(offset), count, into);
        return true;
    };
}

void putNumber(std::string& out, uint64_t value, size_t bytes, bool bigEndian) {
    for (size_t i = 0; i < bytes; ++i) {
        const size_t shift = 8 * (bigEndian ? bytes - 1 - i : i);
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// `entries` directory entries of filler at `at`, then the next offset.
std::string directoryAt(uint64_t at, const TiffForm& form, uint64_t entries, uint64_t next) {
    std::string file(static_cast<size_t>(at), 'x');
    putNumber(file, entries, form.bigTiff ? 8 : 2, form.bigEndian);
    file.append(static_cast<size_t>(entries * (form.bigTiff ? 20 : 12)), '\x07');
    putNumber(file, next, form.bigTiff ? 8 : 4, form.bigEndian);
    return file;
}

TEST(PageChain, LinkOfEveryFormCutAtEachBoundary) {
    const struct {
        const char* name;
        TiffForm form;
    } forms[] = {
        {"classic II", {false, false}},
        {"classic MM", {false, true}},
        {"BigTIFF II", {true, false}},
        {"BigTIFF MM", {true, true}},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        const size_t count = f.form.bigTiff ? 8 : 2;
        const size_t entry = f.form.bigTiff ? 20 : 12;
        const size_t link = f.form.bigTiff ? 8 : 4;
        const uint64_t at = 10;
        const uint64_t entries = 3;
        const uint64_t next = f.form.bigTiff ? 0x0102030405060708 : 0x01020304;
        const std::string whole = directoryAt(at, f.form, entries, next);
        const ReadBytes read = readFrom(whole);
        const DirectoryLink full = readDirectoryLink(read, whole.size(), f.form, at);
        EXPECT_EQ(full.kind, LinkKind::kNext);
        EXPECT_EQ(full.next, next);
        const std::string last = directoryAt(at, f.form, entries, 0);
        EXPECT_EQ(readDirectoryLink(readFrom(last), last.size(), f.form, at).kind, LinkKind::kEnd);
        // A file that ends anywhere in the directory, its next offset included.
        const size_t end = whole.size();
        for (const size_t cut : {size_t{0}, size_t(at), size_t(at + 1), size_t(at + count),
                                 size_t(at + count + entry), end - link, end - link + 1, end - 1}) {
            SCOPED_TRACE(cut);
            const std::string cutShort = whole.substr(0, cut);
            // The file may say it is longer than what it holds: reads fail.
            for (const uint64_t fileBytes : {uint64_t{cut}, uint64_t{end}}) {
                const DirectoryLink got =
                    readDirectoryLink(readFrom(cutShort), fileBytes, f.form, at);
                EXPECT_EQ(got.kind, LinkKind::kCut);
            }
        }
        // Offsets and counts at the edge of 64 bits.
        EXPECT_EQ(readDirectoryLink(read, whole.size(), f.form, UINT64_MAX).kind, LinkKind::kCut);
        std::string huge = whole;
        for (size_t i = 0; i < count; ++i) {
            huge[at + i] = '\xff';
        }
        EXPECT_EQ(readDirectoryLink(readFrom(huge), UINT64_MAX, f.form, at).kind, LinkKind::kCut);
    }
}

TEST(PageChain, WhatBreaksTheChain) {
    const TiffForm form{false, false};
    // Page 1 at 8 names the next at `next`; a whole directory at 200.
    const struct {
        const char* name;
        uint64_t next;
        size_t fileBytes;
        ChainFault fault;
        uint64_t at;
    } cases[] = {
        {"the last page", 0, 300, ChainFault::kNone, 0},
        {"next past the end", 300, 300, ChainFault::kNextPastEnd, 300},
        {"next far past the end", UINT32_MAX, 300, ChainFault::kNextPastEnd, UINT32_MAX},
        {"next cut short", 200, 210, ChainFault::kNextCut, 200},
        {"next whole but unread", 200, 300, ChainFault::kNextUnreadable, 200},
        {"the last page's link cut", 0, 24, ChainFault::kLastCut, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = directoryAt(8, form, 1, c.next);
        const std::string second = directoryAt(200, form, 2, 0);
        file += second.substr(file.size());
        file += std::string(300 - file.size(), 'y');
        file.resize(c.fileBytes);
        const ReadBytes read = readFrom(file);
        const ChainBreak chain = describeChainEnd(read, file.size(), form, 8,
                                                  readDirectoryLink(read, file.size(), form, 8), 1);
        EXPECT_EQ(chain.fault, c.fault);
        if (c.fault != ChainFault::kNone) {
            EXPECT_EQ(chain.at, c.at);
            EXPECT_EQ(chain.pagesRead, 1);
            EXPECT_EQ(chain.fileBytes, file.size());
        }
    }
}

// The tool's own lines of standard error, without libtiff's.
std::string toolLines(const std::string& err) {
    std::istringstream in(err);
    std::string line;
    std::string lines;
    while (std::getline(in, line)) {
        if (line.rfind("quiltra: ", 0) == 0) {
            lines += line + "\n";
        }
    }
    return lines;
}

// Where each directory of a tile file starts, as libtiff walks them.
std::vector<uint64_t> directoryOffsets(const std::string& path) {
    std::vector<uint64_t> offsets;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        return offsets;
    }
    do {
        offsets.push_back(TIFFCurrentDirOffset(tif));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return offsets;
}

std::vector<RawPage> rawPages(const TilePages& pages) {
    std::vector<RawPage> raw;
    for (const TilePage& page : pages) {
        raw.push_back(rawGreyPage(page.width, page.height, page.samples));
    }
    return raw;
}

// 12-page tiles on a 3 x 1 grid, one of them damaged in its chain of pages.
// Its pages that could be read are stitched; a later tile's pages from the
// break to the page count stay 0, a first tile fixes the count at the pages
// read; every other sample is exact.
TEST(PageChain, BrokenChainIsDamageAndTheRestIsExact) {
    const TileEncoding lzw{TileCompression::kLzwPredictor, false, false, 0, 0};
    const TileEncoding bigLzw{TileCompression::kLzwPredictor, true, true, 0, 0};
    const TileEncoding raw{TileCompression::kNone, false, false, 0, 0};
    enum class Cut { kAtDirectory7, kInDirectory7, kLast4Bytes, kLoopAfter6 };
    const struct {
        const char* name;
        size_t tile;
        TileEncoding encoding;  // raw: written byte by byte, pixels after each directory
        Cut cut;
        size_t pagesKept;  // of the damaged tile
        // The tool's line after "quiltra: PATH: ": {D} the offset, {S} the file's size.
        const char* line;
    } cases[] = {
        {"later tile cut at its 7th directory", 1, lzw, Cut::kAtDirectory7, 6,
         "pages 7 to 12: missing: the next directory, at byte {D}, lies past the end of the file "
         "({S} bytes)"},
        {"later BigTIFF big-endian tile cut at its 7th directory", 2, bigLzw, Cut::kAtDirectory7, 6,
         "pages 7 to 12: missing: the next directory, at byte {D}, lies past the end of the file "
         "({S} bytes)"},
        {"later raw tile cut at its 7th directory", 1, raw, Cut::kAtDirectory7, 6,
         "pages 7 to 12: missing: the next directory, at byte {D}, lies past the end of the file "
         "({S} bytes)"},
        {"later tile cut inside its 7th directory", 1, lzw, Cut::kInDirectory7, 6,
         "pages 7 to 12: missing: the next directory, at byte {D}, runs past the end of the file "
         "({S} bytes)"},
        {"later tile whose 6th page links back to the first", 1, raw, Cut::kLoopAfter6, 6,
         "pages 7 to 12: missing: the next directory, at byte 8, cannot be read"},
        {"first tile cut at its 7th directory", 0, lzw, Cut::kAtDirectory7, 6,
         "the page chain breaks after page 6: the next directory, at byte {D}, lies past the end "
         "of the file ({S} bytes); the stack has 6 pages"},
        {"first BigTIFF tile cut inside its 7th directory", 0, bigLzw, Cut::kInDirectory7, 6,
         "the page chain breaks after page 6: the next directory, at byte {D}, runs past the end "
         "of the file ({S} bytes); the stack has 6 pages"},
        // The last page's directory is whole but for its link: the page is kept.
        {"later tile cut 4 bytes short", 1, lzw, Cut::kLast4Bytes, 12,
         "the page chain breaks after page 12: page 12's directory, at byte {D}, is cut short by "
         "the end of the file ({S} bytes)"},
        {"first tile cut 4 bytes short", 0, lzw, Cut::kLast4Bytes, 12,
         "the page chain breaks after page 12: page 12's directory, at byte {D}, is cut short by "
         "the end of the file ({S} bytes); the stack has 12 pages"},
    };
    const GridSettings grid{3, 1, 20};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TilePages> tiles = randomTiles(3, 9, 6, 12);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), tiles, lzw);
        const std::string path = dir.file("in/t0" + std::to_string(c.tile) + ".tif");
        if (c.encoding.compression == TileCompression::kNone) {
            std::vector<RawPage> pages = rawPages(tiles[c.tile]);
            writeWholeFile(path, rawTiff(pages));
        } else {
            ASSERT_TRUE(writeTileFile(path, tiles[c.tile], c.encoding));
        }
        std::string bytes = readWholeFile(path);
        const std::vector<uint64_t> offsets = directoryOffsets(path);
        ASSERT_EQ(offsets.size(), 12u);
        uint64_t at = offsets[6];
        switch (c.cut) {
            case Cut::kAtDirectory7:
                bytes.resize(static_cast<size_t>(at));
                break;
            case Cut::kInDirectory7:
                bytes.resize(static_cast<size_t>(at + 30));
                break;
            case Cut::kLast4Bytes:
                // libtiff writes each page's directory after its data.
                at = offsets[11];
                bytes.resize(bytes.size() - 4);
                break;
            case Cut::kLoopAfter6: {
                // The next offset ends page 6's directory, before its pixels.
                const size_t link = static_cast<size_t>(offsets[5]) + 2 + 12 * 9;
                bytes.replace(link, 4, std::string("\x08\0\0\0", 4));
                break;
            }
        }
        writeWholeFile(path, bytes);
        const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "3", "1", "20"});
        EXPECT_EQ(run.status, 5) << run.out << run.err;
        std::string line = c.line;
        for (const auto& [name, value] :
             {std::pair{"{D}", at}, std::pair{"{S}", uint64_t{bytes.size()}}}) {
            if (const size_t from = line.find(name); from != std::string::npos) {
                line.replace(from, 3, std::to_string(value));
            }
        }
        EXPECT_EQ(toolLines(run.err), "quiltra: " + path + ": " + line + "\n");
        tiles[c.tile].resize(c.pagesKept);
        bool ok = false;
        const StackImage stack = readStackFile(dir.file("out.tif"), ok);
        ASSERT_TRUE(ok);
        const StackImage expected = expectedStack(grid, tiles);
        EXPECT_EQ(stack.pages.size(), c.tile == 0 ? c.pagesKept : 12u);
        EXPECT_EQ(stack.pages, expected.pages);
    }
}

TEST(PageChain, ChainThatEndsEarlyIsNoDamage) {
    // A later tile of 5 pages among tiles of 12, in both forms and byte
    // orders: its pages 6 to 12 stay 0, and nothing but the warning of
    // another page count is said.
    for (const TileEncoding& encoding :
         {TileEncoding{}, TileEncoding{TileCompression::kLzw, true, true, 0, 0}}) {
        std::vector<TilePages> tiles = randomTiles(2, 9, 6, 12);
        tiles[1].resize(5);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), tiles, encoding);
        const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "2", "1", "10"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(withoutWarnings(run.err), "");
        EXPECT_NE(run.err.find("t01.tif (9 x 6, 5 pages)"), std::string::npos) << run.err;
        bool ok = false;
        const StackImage stack = readStackFile(dir.file("out.tif"), ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(stack.pages, expectedStack({2, 1, 10}, tiles).pages);
    }
}

}  // namespace

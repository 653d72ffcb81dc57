// A tile that changes between the check pass and the stitch is read as the
// file it is then, its pages checked again: replaced, rewritten in place or
// cut short, whether the check pass left it open or not. Pages that no longer
// pass stay 0 and are named; never are other bytes placed as samples.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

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

std::string rawTile(const TilePages& pages) {
    std::vector<RawPage> raw;
    for (const TilePage& page : pages) {
        raw.push_back(rawGreyPage(page.width, page.height, page.samples));
    }
    return rawTiff(raw);
}

// Runs the tool on `in` (2 x 1 grid, overlap 0) with one tile kept open from
// the check pass (the descriptor limit leaves room for one), and runs
// `change` once the check pass is over: the run then waits for a reader of
// its FIFO output.
ToolRun runChangedInBetween(const TempDir& dir, const std::string& change) {
    const ToolRun run = runProgram(
        {"/bin/sh", "-c",
         "ulimit -n 33 && { \"$0\" \"$1\" \"$2\" 2 1 0 & pid=$!; i=0;"
         " until read -r call rest < /proc/$pid/syscall && [ \"$call\" = 257 ]; do"
         "   i=$((i + 1)); [ $i -lt 3000 ] || exit 99; sleep 0.01; done;"
         " sh -c \"$3\"; cat \"$1\" > \"$4\"; wait $pid; }",
         QUILTRA_BINARY, dir.file("out.fifo"), dir.file("in"), change, dir.file("got.tif")});
    return run;
}

TEST(ChangedTile, ReadAsItIsNowOrNamed) {
    if (access("/proc/self/syscall", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/PID/syscall to see the run wait";
    }
#if !defined(__x86_64__)
    GTEST_SKIP() << "the wait is recognised by the x86-64 number of openat";
#endif
    // Tiles of 3 pages stored plainly, each directory before its rows; the
    // new file holds other samples in LZW strips of one row, as `tiffcp -r 1`
    // would write it, so its directories and data lie elsewhere.
    const TileEncoding oneRowLzw{TileCompression::kLzw, false, false, 0, 1};
    const uint32_t width = 8;
    const uint32_t height = 6;
    const TilePages replacement = {randomPage(width, height, 901), randomPage(width, height, 902),
                                   randomPage(width, height, 903)};
    // 2 rows of the last page: the file ends inside its data.
    const std::string cutRows = std::to_string(2 * width * 2);
    enum class Result { kNew, kOld, kLastRowsCut, kFirstPageOnly, kNone };
    const struct {
        const char* name;
        size_t tile;         // 0: kept open from the check pass; 1: opened afresh
        std::string change;  // NEW the new file, TILE the tile
        Result result;
        const char* lines;  // "PATH" the tile's path
    } cases[] = {
        {"kept tile replaced", 0, "mv NEW TILE", Result::kNew, ""},
        {"kept tile rewritten in place", 0, "cat NEW > TILE", Result::kNew, ""},
        {"kept tile cut short", 0, "truncate -s -" + cutRows + " TILE", Result::kLastRowsCut,
         "quiltra: PATH: page 3: 2 rows could not be read\n"
         "quiltra: PATH: changed since it was checked: read as it is now\n"},
        {"tile replaced", 1, "mv NEW TILE", Result::kNew, ""},
        {"tile rewritten in place", 1, "cat NEW > TILE", Result::kNew, ""},
        {"tile cut short", 1, "truncate -s -" + cutRows + " TILE", Result::kLastRowsCut,
         "quiltra: PATH: page 3: 2 rows could not be read\n"
         "quiltra: PATH: changed since it was checked: read as it is now\n"},
        {"tile touched", 1, "touch -d '2001-01-01' TILE", Result::kOld, ""},
        // Its first page as checked, an 8-bit second page, no third.
        {"tile replaced by one that fails the check", 1, "mv REFUSED TILE", Result::kFirstPageOnly,
         "quiltra: PATH: page 2: 6 rows could not be read\n"
         "quiltra: PATH: page 3: 6 rows could not be read\n"
         "quiltra: PATH: changed since it was checked: read as it is now\n"},
        {"tile removed", 1, "rm TILE", Result::kNone,
         "quiltra: PATH: page 1: 6 rows could not be read\n"
         "quiltra: PATH: page 2: 6 rows could not be read\n"
         "quiltra: PATH: page 3: 6 rows could not be read\n"
         "quiltra: PATH: changed since it was checked: read as it is now\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        std::vector<TilePages> tiles = randomTiles(2, width, height, 3);
        const std::string tile = dir.file("in/t0" + std::to_string(c.tile) + ".tif");
        writeWholeFile(dir.file("in/t00.tif"), rawTile(tiles[0]));
        writeWholeFile(dir.file("in/t01.tif"), rawTile(tiles[1]));
        ASSERT_TRUE(writeTileFile(dir.file("new.tif"), replacement, oneRowLzw));
        std::vector<RawPage> refused = {
            rawGreyPage(width, height, replacement[0].samples),
            rawGreyPage(width, height / 2, std::vector<uint16_t>(width * height / 2, 7))};
        setTag(refused[1], 258, 3, 8);
        writeWholeFile(dir.file("refused.tif"), rawTiff(refused));
        ASSERT_EQ(mkfifo(dir.file("out.fifo").c_str(), 0644), 0);
        std::string change = c.change;
        for (const auto& [name, path] :
             {std::pair{"NEW", dir.file("new.tif")}, std::pair{"REFUSED", dir.file("refused.tif")},
              std::pair{"TILE", tile}}) {
            if (const size_t at = change.find(name); at != std::string::npos) {
                change.replace(at, std::string(name).size(), "'" + path + "'");
            }
        }
        const ToolRun run = runChangedInBetween(dir, change);
        std::string lines = c.lines;
        for (size_t at; (at = lines.find("PATH")) != std::string::npos;) {
            lines.replace(at, 4, tile);
        }
        EXPECT_EQ(run.status, lines.empty() ? 0 : 5) << run.out << run.err;
        EXPECT_EQ(toolLines(run.err), lines);
        switch (c.result) {
            case Result::kNew:
                tiles[c.tile] = replacement;
                break;
            case Result::kOld:
                break;
            case Result::kLastRowsCut:
                std::fill(tiles[c.tile][2].samples.end() - 2 * width,
                          tiles[c.tile][2].samples.end(), 0);
                break;
            case Result::kFirstPageOnly:
                tiles[c.tile] = {replacement[0]};
                break;
            case Result::kNone:
                tiles[c.tile].clear();
                break;
        }
        bool ok = false;
        const StackImage stack = readStackFile(dir.file("got.tif"), ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(stack.pages, expectedStack({2, 1, 0}, tiles).pages);
    }
}

}  // namespace

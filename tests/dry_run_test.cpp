// --dry-run and the options: the check pass as in a real run, then a
// listing instead of the stitch, nothing written; options before OUTPUT, --
// ending them, unknown ones refused; -h as --help; -q/--quiet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

// Printed whole on standard output by every refused command line in Options.
constexpr char kUsage[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";
// Put into out.tif before a dry run, so the test can show that the run leaves the file as it was.
constexpr char kOldOutput[] = "an earlier stack";

// The four 4 x 3 tiles of the 2 x 2 grid with 25 percent overlap.
void writeWorkedExample(const TempDir& dir, size_t tiles = 4) {
    // Tile t is filled with the value t + 1, so the tiles can be told apart in the stack. The
    // names sort as a, b, c, d, which gives them tile numbers 0 to 3. Passing fewer than 4 leaves
    // the last cells of the grid without a tile.
    mkdir(dir.file("in").c_str(), 0755);
    const char* names[] = {"a.tif", "b.tif", "c.tif", "d.tif"};
    for (size_t t = 0; t < tiles; ++t) {
        writeWholeFile(dir.file(std::string("in/") + names[t]),
                       rawTiff({rawGreyPage(4, 3, std::vector<uint16_t>(12, uint16_t(t + 1)))}));
    }
}

// Standard output without its memory line, which depends on the processors;
// that line is checked to be there.
std::string withoutMemoryLine(const std::string& out) {
    // The search includes the newline before the memory line, so only a whole line is matched. at
    // + 1 is where that line starts, and the find from there gives its own newline, which is cut
    // along with the line.
    const size_t at = out.find("\nmemory: about ");
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) {
        return out;
    }
    return out.substr(0, at + 1) + out.substr(out.find('\n', at + 1) + 1);
}

TEST(DryRun, ListsTheWorkedExampleAndWritesNothing) {
    TempDir dir;
    writeWorkedExample(dir);
    writeWholeFile(dir.file("out.tif"), kOldOutput);
    const std::string in = dir.file("in/");
    // The check pass prints the grid line and then one process line per tile in name order. A real
    // run prints the same text, so one string serves both.
    const std::string checkPass = "X=2, Y=2, overlap=25\nprocess..." + in + "a.tif\nprocess..." +
                                  in + "b.tif\nprocess..." + in + "c.tif\nprocess..." + in +
                                  "d.tif\n";
    // The dry-run listing gives the stack size, then each tile's cell, name, size, page count and
    // place in the stack, then a map of tile numbers with the stack's top row first.
    const ToolRun run = runTool({"--dry-run", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(withoutMemoryLine(run.out),
              checkPass +
                  "dry run: nothing is written\n"
                  "stack: 5 wide, 7 long, 1 page, 236 bytes\n"
                  "tile 0: cell (0, 0), a.tif, 4 x 3, 1 page, stack rows 0 to 3, columns 2 to 4\n"
                  "tile 1: cell (1, 0), b.tif, 4 x 3, 1 page, stack rows 3 to 6, columns 2 to 4\n"
                  "tile 2: cell (0, 1), c.tif, 4 x 3, 1 page, stack rows 0 to 3, columns 0 to 2\n"
                  "tile 3: cell (1, 1), d.tif, 4 x 3, 1 page, stack rows 3 to 6, columns 0 to 2\n"
                  "grid as it lands in the stack (tile numbers, the stack's top row first; . no "
                  "tile):\n"
                  "  2 0\n"
                  "  3 1\n");
    // The earlier contents still being there shows that a dry run does not overwrite an existing
    // output.
    EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
    EXPECT_FALSE(fileExists(dir.file("new.tif")));
    // A dry run into a path that does not exist yet must not create it either.
    const ToolRun intoNew =
        runTool({"--dry-run", dir.file("new.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(intoNew.status, 0);
    EXPECT_FALSE(fileExists(dir.file("new.tif")));

    // The real run prints the same lines first, and its stack is the size listed.
    const ToolRun real = runTool({dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(real.status, 0);
    // Without --dry-run, standard output holds only the check pass: no memory line, no listing.
    // The file written must be exactly the 236 bytes the dry run listed.
    EXPECT_EQ(real.out, checkPass);
    EXPECT_EQ(readWholeFile(dir.file("out.tif")).size(), 236u);
}

TEST(DryRun, MapsEmptyCellsAndStopsAtARefusedTile) {
    TempDir dir;
    // Three tiles leave tile 3's cell empty. The map shows it as "." and standard error counts it,
    // but the run still succeeds.
    writeWorkedExample(dir, 3);
    const ToolRun three =
        runTool({"--dry-run", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(three.status, 0);
    EXPECT_NE(
        three.out.find("tile numbers, the stack's top row first; . no tile):\n  2 0\n  . 1\n"),
        std::string::npos)
        << three.out;
    EXPECT_NE(three.err.find("1 cell without a tile"), std::string::npos) << three.err;

    // Tag 258 is TIFF BitsPerSample, set here as a SHORT (type 3) to 8, which the tool refuses.
    RawPage eightBit = rawGreyPage(4, 3, std::vector<uint16_t>(6, 1));
    setTag(eightBit, 258, 3, 8);
    writeWholeFile(dir.file("in/b.tif"), rawTiff({eightBit}));
    const ToolRun refused =
        runTool({"--dry-run", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    // The check pass stops at the refused tile. It prints the reason on standard output, names the
    // file and its page (counted from 1) on standard error, and exits with status 1 before
    // anything is listed or written.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "X=2, Y=2, overlap=25\nprocess..." + dir.file("in/a.tif") +
                               "\nprocess..." + dir.file("in/b.tif") +
                               "\nunsupported BitsPerSample 8\n");
    EXPECT_NE(refused.err.find("quiltra: " + dir.file("in/b.tif") + ": page 1: 8-bit"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fileExists(dir.file("out.tif")));
}

// The size lines of the other formats follow the stack's line, and say what
// a real run then writes.
TEST(DryRun, GivesTheSizeOfTheBigTiffAndOfTheStore) {
    TempDir dir;
    writeWorkedExample(dir);
    // Runs a dry run with the given options and returns the text between the stack line and the
    // memory line, where the size lines for the other formats sit. It returns an empty string when
    // either line is missing, and it also checks that the output path was not created.
    const auto lines = [&](const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> args = {"--dry-run"};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& arg : {dir.file(out), dir.file("in"), std::string("2"),
                                       std::string("2"), std::string("25")}) {
            args.push_back(arg);
        }
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_FALSE(fileExists(dir.file(out)));
        const std::string stackLine = "stack: 5 wide, 7 long, 1 page, 236 bytes\n";
        const size_t from = run.out.find(stackLine);
        const size_t to = run.out.find("memory: about ");
        EXPECT_NE(from, std::string::npos) << run.out;
        EXPECT_NE(to, std::string::npos) << run.out;
        return from == std::string::npos || to == std::string::npos
                   ? std::string()
                   : run.out.substr(from + stackLine.size(), to - from - stackLine.size());
    };
    // Runs a real run with the given options, into out, with the same grid; only "in" begins with
    // 'i', so only it is turned into a path.
    const auto real = [&](std::vector<std::string> options, const std::string& out) {
        options.push_back(dir.file(out));
        for (const char* arg : {"in", "2", "2", "25"}) {
            options.push_back(arg[0] == 'i' ? dir.file(arg) : arg);
        }
        EXPECT_EQ(runTool(options).status, 0);
    };

    // The BigTIFF size line must match, byte for byte, the file a real run writes with the same
    // options.
    const std::vector<std::string> bigTiff = {"--format", "bigtiff", "--pixel-size", "0.5um"};
    real(bigTiff, "big.tif");
    const std::string bigTiffBytes = std::to_string(readWholeFile(dir.file("big.tif")).size());
    EXPECT_EQ(lines(bigTiff, "new.tif"), "bigtiff: " + bigTiffBytes + " bytes\n");
    // The imagej format adds no size line after the stack line.
    EXPECT_EQ(lines({"--format", "imagej"}, "new.tif"), "");

    const std::vector<std::string> store = {"--format", "ome-zarr", "--chunk",
                                            "4",        "--levels", "2"};
    real(store, "s.zarr");
    // Bytes per level, indexed by the first character of the path relative to the store, so level
    // directories must begin with 0 or 1. Entries whose names begin with a dot are left out of the
    // count.
    uint64_t chunkBytes[2] = {0, 0};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.file("s.zarr"))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name[0] != '.') {
            const std::string level =
                std::filesystem::relative(entry.path(), dir.file("s.zarr")).string();
            chunkBytes[level[0] - '0'] += entry.file_size();
        }
    }
    // Worked example: the 5 x 7 stack in 4 x 4 chunks needs 2 x 2 = 4 chunks, and 128 / 4 gives 32
    // bytes per 16-sample chunk, 2 bytes a sample.
    EXPECT_EQ(chunkBytes[0], 128u);  // 4 chunks of 4 x 4
    // Level 1 is 3 x 4, the halves of 5 and 7 rounded up, so it fits in one 32-byte chunk.
    EXPECT_EQ(chunkBytes[1], 32u);
    const std::string storeLines = lines(store, "new.zarr");
    const std::string sizes =
        "ome-zarr level 0: 5 wide, 7 long, 4 chunks of 4 x 4, 128 bytes\n"
        "ome-zarr level 1: 3 wide, 4 long, 1 chunk of 4 x 4, 32 bytes\n"
        "ome-zarr store: 160 bytes of chunks\n";
    // Only the fixed size lines are compared exactly. The buffers line that follows depends on the
    // number of processors, so the regex checks it.
    EXPECT_EQ(storeLines.substr(0, sizes.size()), sizes);
    // Level 1 is gathered for the write threads, one per processor, at most 8.
    EXPECT_TRUE(
        std::regex_match(storeLines.substr(std::min(sizes.size(), storeLines.size())),
                         std::regex("ome-zarr buffers: about [0-9]+ bytes for 1 page open at once, "
                                    "([1-8] write threads|1 write thread)\n")))
        << storeLines;

    // One uncompressed level goes straight to its files: only the padding
    // of a chunk's row is held, and no thread is started.
    EXPECT_EQ(lines({"--format", "ome-zarr", "--chunk", "4"}, "new.zarr"),
              "ome-zarr level 0: 5 wide, 7 long, 4 chunks of 4 x 4, 128 bytes\n"
              "ome-zarr store: 128 bytes of chunks\n"
              "ome-zarr buffers: about 8 bytes for 1 page open at once, 0 write threads\n");
    // With the default chunk and zstd, the store line gives the chunk bytes before compression,
    // since the compressed size cannot be known ahead of the run.
    EXPECT_NE(lines({"--format", "ome-zarr", "--compression", "zstd"}, "new.zarr")
                  .find("ome-zarr store: 2097152 bytes of chunks before zstd compresses them\n"),
              std::string::npos);
}

// Each refusal exits with status 1, prints the usage line on standard output and one reason on
// standard error. "-qx" shows that short options can be bundled, with q taken and x refused. The
// last case has only one word after the options, so INPUTDIR is missing.
TEST(Options, ComeBeforeOutputAndUnknownOnesAreRefused) {
    TempDir dir;
    writeWorkedExample(dir, 1);
    const std::string in = dir.file("in");
    const char kRule[] =
        " (options come before OUTPUT and -- ends them: an OUTPUT that begins with - follows --)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{"--bogus", "out.tif", in, "1", "1", "0"},
         std::string("quiltra: --bogus: unknown option") + kRule},
        {{"-x", "out.tif", in}, std::string("quiltra: -x: unknown option") + kRule},
        {{"-qx", "out.tif", in}, std::string("quiltra: -x: unknown option") + kRule},
        {{"--dry-run=yes", "out.tif", in},
         std::string("quiltra: --dry-run=yes: the option takes no value") + kRule},
        {{"--quiet", "--dry-run", "out.tif"},
         "quiltra: OUTPUT and INPUTDIR must follow the options\n"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args[0]);
        // The run happens in dir, so the relative out.tif would land there; the check after the
        // loop shows that no refusal wrote it.
        const ToolRun run = runTool(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, c.err);
    }
    EXPECT_FALSE(fileExists(dir.file("out.tif")));

    // After --, and after OUTPUT, words that look like options are names.
    const ToolRun dashed = runTool({"-q", "--", "-out.tif", in, "1", "1", "0"}, dir.path());
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_TRUE(fileExists(dir.file("-out.tif")));
    const ToolRun afterOutput = runTool({"out.tif", in, "1", "1", "-5"}, dir.path());
    // The first 21 characters are exactly the grid line, which shows "-5" after OUTPUT was read as
    // the overlap, not as an option.
    EXPECT_EQ(afterOutput.out.substr(0, 21), "X=1, Y=1, overlap=-5\n");

    // -h is --help, wherever the options end.
    const ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    // -h on its own, -h before OUTPUT and INPUTDIR, and --help after -q must all print the same
    // text as --help, with status 0 and nothing on standard error.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"-h", "out.tif", in},
          std::vector<std::string>{"-q", "--help", "out.tif", in}}) {
        const ToolRun run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, help.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Options, QuietDropsTheProgressLineButNotErrors) {
    // script(1) runs the tool on a pseudo-terminal, where a progress line could appear; on pipes,
    // as runTool gives, such a line could not be tested.
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    }
    // A trial run of true confirms that script can open a pseudo-terminal before the real check
    // relies on it.
    if (runProgram({"/usr/bin/script", "-qec", "true", "/dev/null"}).status != 0) {
        GTEST_SKIP() << "script(1) cannot open a pseudo-terminal here (is /dev/pts mounted?)";
    }
    TempDir dir;
    writeWorkedExample(dir);
    // The binary's path is quoted because script runs the command through a shell.
    const std::string command = std::string("\"") + QUILTRA_BINARY + "\" -q " +
                                dir.file("out.tif") + " " + dir.file("in") + " 2 2 25";
    const ToolRun tty = runProgram({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(tty.status, 0) << tty.out;
    // Neither the page progress text nor the erase-to-end-of-line escape may reach the terminal
    // under -q.
    EXPECT_EQ(tty.out.find("quiltra: page"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("\033[K"), std::string::npos) << tty.out;

    // Errors stay: a refusal under --quiet has its message and reason.
    writeWholeFile(dir.file("in/b.tif"), "plain text");
    const ToolRun refused =
        runTool({"--quiet", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    // A tile that is not a TIFF file ends the run with status 2, and its message and reason still
    // reach standard error under --quiet.
    EXPECT_EQ(refused.status, 2);
    // libtiff's own report may come first.
    EXPECT_NE(refused.err.find("quiltra: " + dir.file("in/b.tif") +
                               ": cannot be read as a tile: not a TIFF file (no TIFF header)\n"),
              std::string::npos)
        << refused.err;
}

}  // namespace

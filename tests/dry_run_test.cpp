// --dry-run and the options: the check pass as in a real run, then a
// listing instead of the stitch, nothing written; options before OUTPUT, --
// ending them, unknown ones refused; -h as --help; -q/--quiet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

constexpr char kUsage[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";
constexpr char kOldOutput[] = "an earlier stack";

// The four 4 x 3 tiles of the 2 x 2 grid with 25 percent overlap.
void writeWorkedExample(const TempDir& dir, size_t tiles = 4) {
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
    const std::string checkPass = "X=2, Y=2, overlap=25\nprocess..." + in + "a.tif\nprocess..." +
                                  in + "b.tif\nprocess..." + in + "c.tif\nprocess..." + in +
                                  "d.tif\n";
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
    EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
    EXPECT_FALSE(fileExists(dir.file("new.tif")));
    const ToolRun intoNew =
        runTool({"--dry-run", dir.file("new.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(intoNew.status, 0);
    EXPECT_FALSE(fileExists(dir.file("new.tif")));

    // The real run prints the same lines first, and its stack is the size listed.
    const ToolRun real = runTool({dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(real.status, 0);
    EXPECT_EQ(real.out, checkPass);
    EXPECT_EQ(readWholeFile(dir.file("out.tif")).size(), 236u);
}

TEST(DryRun, MapsEmptyCellsAndStopsAtARefusedTile) {
    TempDir dir;
    writeWorkedExample(dir, 3);
    const ToolRun three =
        runTool({"--dry-run", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(three.status, 0);
    EXPECT_NE(
        three.out.find("tile numbers, the stack's top row first; . no tile):\n  2 0\n  . 1\n"),
        std::string::npos)
        << three.out;
    EXPECT_NE(three.err.find("1 cell without a tile"), std::string::npos) << three.err;

    RawPage eightBit = rawGreyPage(4, 3, std::vector<uint16_t>(6, 1));
    setTag(eightBit, 258, 3, 8);
    writeWholeFile(dir.file("in/b.tif"), rawTiff({eightBit}));
    const ToolRun refused =
        runTool({"--dry-run", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "X=2, Y=2, overlap=25\nprocess..." + dir.file("in/a.tif") +
                               "\nprocess..." + dir.file("in/b.tif") +
                               "\nunsupported BitsPerSample 8\n");
    EXPECT_NE(refused.err.find("quiltra: " + dir.file("in/b.tif") + ": page 1: 8-bit"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fileExists(dir.file("out.tif")));
}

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
    EXPECT_EQ(afterOutput.out.substr(0, 21), "X=1, Y=1, overlap=-5\n");

    // -h is --help, wherever the options end.
    const ToolRun help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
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
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    }
    TempDir dir;
    writeWorkedExample(dir);
    const std::string command = std::string("\"") + QUILTRA_BINARY + "\" -q " +
                                dir.file("out.tif") + " " + dir.file("in") + " 2 2 25";
    const ToolRun tty = runProgram({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(tty.status, 0) << tty.out;
    EXPECT_EQ(tty.out.find("quiltra: page"), std::string::npos) << tty.out;
    EXPECT_EQ(tty.out.find("\033[K"), std::string::npos) << tty.out;

    // Errors stay: a refusal under --quiet has its message and reason.
    writeWholeFile(dir.file("in/b.tif"), "plain text");
    const ToolRun refused =
        runTool({"--quiet", dir.file("out.tif"), dir.file("in"), "2", "2", "25"});
    EXPECT_EQ(refused.status, 2);
    // libtiff's own report may come first.
    EXPECT_NE(refused.err.find("quiltra: " + dir.file("in/b.tif") +
                               ": cannot be read as a tile: not a TIFF file (no TIFF header)\n"),
              std::string::npos)
        << refused.err;
}

}  // namespace

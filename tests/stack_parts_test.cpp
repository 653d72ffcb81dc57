// One stack made by several processes, end to end with the real binary:
// --plan N, the parts in any order, --finish, against a one-process run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

constexpr int kParts = 8;

std::string planDir(const std::string& output) {
    const size_t slash = output.rfind('/');
    return output.substr(0, slash + 1) + "." + output.substr(slash + 1) + ".plan";
}

// A montage from the generator: tiles of 400 x 360 make pages of about
// 1.5 MB, so each part has whole blocks to write past the cache, and a page
// size that is no multiple of 4096, so part edges fall inside blocks.
void makeMontage(const std::string& dir, const std::string& compression) {
    const ToolRun made =
        runProgram({QUILTRA_MONTAGE, dir, "--grid", "3", "2", "--tile", "400", "360", "--pages",
                    "11", "--overlap", "10", "--compression", compression});
    ASSERT_EQ(made.status, 0) << made.err;
}

void runAllParts(const std::string& output, const std::vector<int>& order) {
    for (const int k : order) {
        const ToolRun part = runTool({"-q", "--part", std::to_string(k), output});
        ASSERT_EQ(part.status, 0) << "part " << k << ": " << part.out << part.err;
    }
}

struct PartsCase {
    const char* name;
    const char* compression;
    std::vector<std::string> options;  // of the run and of the plan alike
};

class StackParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(StackParts, GiveTheBytesOfOneProcess) {
    TempDir dir;
    makeMontage(dir.file("in"), GetParam().compression);
    std::vector<std::string> single = GetParam().options;
    single.insert(single.end(), {"-q", dir.file("one.tif"), dir.file("in")});
    const ToolRun one = runTool(single);
    ASSERT_EQ(one.status, 0) << one.err;

    const std::string output = dir.file("many.tif");
    writeWholeFile(output, "previous\n");
    std::vector<std::string> planArgs = {"--plan", std::to_string(kParts)};
    planArgs.insert(planArgs.end(), GetParam().options.begin(), GetParam().options.end());
    planArgs.insert(planArgs.end(), {"--", output, dir.file("in")});
    const ToolRun plan = runTool(planArgs);
    ASSERT_EQ(plan.status, 0) << plan.err;
    // The plan prints what a run prints before it stitches.
    EXPECT_EQ(plan.out.substr(0, one.out.size()), one.out) << plan.err;
    EXPECT_TRUE(fileExists(planDir(output) + "/staging"));

    // Out of order, and part 5 twice: the second exits at once.
    runAllParts(output, {7, 0, 5, 3, 1, 6, 2});
    EXPECT_EQ(readWholeFile(output), "previous\n") << "OUTPUT changed before the finish";
    runAllParts(output, {5, 4});
    const ToolRun again = runTool({"--part", "5", output});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("part 5 of 8 already done"), std::string::npos) << again.out;

    const ToolRun finish = runTool({"--finish", "--verify", output});
    ASSERT_EQ(finish.status, 0) << finish.out << finish.err;
    EXPECT_TRUE(readWholeFile(output) == readWholeFile(dir.file("one.tif")));
    EXPECT_FALSE(fileExists(planDir(output))) << "the finish left the plan";
}

INSTANTIATE_TEST_SUITE_P(
    Montages, StackParts,
    ::testing::Values(PartsCase{"Uncompressed", "none", {}}, PartsCase{"Lzw", "lzw-predictor", {}},
                      PartsCase{"BigTiffTurnedWithPixelSize",
                                "none",
                                {"--format", "bigtiff", "--pixel-size", "0.5 um", "--turn", "cw",
                                 "--start", "top-left", "--snake"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StackPartsRetry, AKilledPartRunAgainGivesTheSameBytes) {
    TempDir dir;
    makeMontage(dir.file("in"), "none");
    ASSERT_EQ(runTool({"-q", dir.file("one.tif"), dir.file("in")}).status, 0);
    const std::string output = dir.file("many.tif");
    ASSERT_EQ(runTool({"-q", "--plan", "8", output, dir.file("in")}).status, 0);
    // Part 3 killed wherever it is; then part 4 as a crash leaves it: its
    // range scribbled over and no record. Running every part again mends both.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int pid = startTool({"-q", "--part", "3", output}, devNull, devNull);
    usleep(20000);
    kill(pid, SIGKILL);
    waitTool(pid);
    close(devNull);
    runAllParts(output, {4});
    ASSERT_EQ(unlink((planDir(output) + "/part-4").c_str()), 0);
    // Inside page 6, part 4's only one (pages of 684 x 1120 samples from
    // byte 168 on), and nowhere else: part 3 may have ended before its kill.
    const off_t pageBytes = 684 * 1120 * 2;
    const int fd = open((planDir(output) + "/staging").c_str(), O_WRONLY);
    const std::string junk(static_cast<size_t>(pageBytes / 2), '\x5a');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 168 + 5 * pageBytes + pageBytes / 4),
              ssize_t(junk.size()));
    close(fd);
    runAllParts(output, {0, 1, 2, 3, 4, 5, 6, 7});
    const ToolRun finish = runTool({"--finish", "--verify", output});
    ASSERT_EQ(finish.status, 0) << finish.err;
    EXPECT_TRUE(readWholeFile(output) == readWholeFile(dir.file("one.tif")));
}

TEST(StackPartsRefusals, MissingPartsChangedTilesAndBadNumbers) {
    TempDir dir;
    makeMontage(dir.file("in"), "none");
    const std::string output = dir.file("many.tif");
    writeWholeFile(output, "previous\n");
    ASSERT_EQ(runTool({"-q", "--plan", "8", output, dir.file("in")}).status, 0);
    runAllParts(output, {0, 1, 2, 4, 5, 6});

    // Parts 3 and 7 never ran: the finish names them, with the command, and
    // changes nothing.
    const ToolRun finish = runTool({"--finish", output});
    EXPECT_EQ(finish.status, 4);
    EXPECT_NE(finish.err.find("parts not done: 3 7 (of 0 to 7); nothing changed"),
              std::string::npos)
        << finish.err;
    EXPECT_NE(finish.err.find("sbatch --array=3,7 "), std::string::npos) << finish.err;
    EXPECT_EQ(readWholeFile(output), "previous\n");
    EXPECT_TRUE(fileExists(planDir(output) + "/staging"));

    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Refusal refusals[] = {
        {{"--part", "8", output}, 1, "part 8 is outside the plan's parts 0 to 7"},
        {{"--part", "x", output}, 1, "--part: K is a part number from 0"},
        {{"--part", "3", dir.file("other.tif")}, 2, "no plan for this output"},
        {{"--plan", "0", output, dir.file("in")}, 1, "the parts must be 1 or more"},
        {{"--plan", "12", dir.file("x.tif"), dir.file("in")}, 1, "the stack has 11 pages"},
    };
    for (const Refusal& r : refusals) {
        const ToolRun run = runTool(r.args);
        EXPECT_EQ(run.status, r.status) << r.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
    }

    // A tile rewritten after the plan: the part refuses, naming it.
    const std::string tile = dir.file("in/tile_0002.tif");
    writeWholeFile(tile, readWholeFile(tile));
    const ToolRun changed = runTool({"--part", "3", output});
    EXPECT_EQ(changed.status, 2);
    EXPECT_NE(changed.err.find(tile + ": changed since the plan was made"), std::string::npos)
        << changed.err;

    // The staging file gone.
    unlink((planDir(output) + "/staging").c_str());
    const ToolRun gone = runTool({"--finish", output});
    EXPECT_NE(gone.status, 0);
    EXPECT_EQ(readWholeFile(output), "previous\n");
}

TEST(StackPartsDamage, OnePartsDamageEndsTheFinishWithStatusFive) {
    // Two tiles of 9 pages; page 6 of b has its strip past the end of the
    // file, which lands in part 2 of 3 (pages 6 to 8).
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    std::vector<RawPage> a, b;
    for (uint16_t p = 0; p < 9; ++p) {
        std::vector<uint16_t> samples(37 * 23, uint16_t(100 + p));
        a.push_back(rawGreyPage(37, 23, samples));
        b.push_back(rawGreyPage(37, 23, std::vector<uint16_t>(37 * 23, uint16_t(200 + p))));
    }
    setTag(b[6], 273, 4, 1u << 30);
    writeWholeFile(dir.file("in/a.tif"), rawTiff(a));
    writeWholeFile(dir.file("in/b.tif"), rawTiff(b));
    const ToolRun one = runTool({dir.file("one.tif"), dir.file("in"), "2", "1", "0"});
    ASSERT_EQ(one.status, 5) << one.err;

    const std::string output = dir.file("many.tif");
    ASSERT_EQ(runTool({"-q", "--plan", "3", output, dir.file("in"), "2", "1", "0"}).status, 0);
    for (const char* k : {"0", "1", "2"}) {
        EXPECT_EQ(runTool({"-q", "--part", k, output}).status, 0) << "part " << k;
    }
    const ToolRun finish = runTool({"--finish", output});
    EXPECT_EQ(finish.status, 5) << finish.err;
    EXPECT_EQ(withoutWarnings(finish.err), withoutWarnings(one.err));
    EXPECT_TRUE(readWholeFile(output) == readWholeFile(dir.file("one.tif")));
}

}  // namespace

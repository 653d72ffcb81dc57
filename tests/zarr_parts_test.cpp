// An OME-Zarr store made by several processes, end to end with the real
// binary: --plan N --format ome-zarr, the parts in any order and at once,
// --finish, against the store of a one-process run, file for file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

namespace fs = std::filesystem;

// The plan directory sits beside OUTPUT, hidden: "/tmp/d/many.zarr" gives
// "/tmp/d/.many.zarr.plan". With no slash rfind gives npos, npos + 1 wraps to 0, and "x.zarr"
// gives ".x.zarr.plan".
std::string planDir(const std::string& output) {
    const size_t slash = output.rfind('/');
    return output.substr(0, slash + 1) + "." + output.substr(slash + 1) + ".plan";
}

// 3 x 2 tiles of 400 x 360 and 11 pages: with 4 parts, pages 0-1, 2-4, 5-7
// and 8-10.
void makeMontage(const std::string& dir) {
    const ToolRun made = runProgram({QUILTRA_MONTAGE, dir, "--grid", "3", "2", "--tile", "400",
                                     "360", "--pages", "11", "--overlap", "10"});
    // An ASSERT here returns only from this helper; the calling test goes on to its own checks.
    ASSERT_EQ(made.status, 0) << made.err;
}

// Every entry under `root` by its relative path: a file's bytes, or "/" for
// a directory.
std::map<std::string, std::string> treeOf(const std::string& root) {
    // std::map keeps the paths sorted, so storeDifference reports the first difference in path
    // order.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // A directory counts as "/", so one present in only one tree still differs.
        tree[name] = entry.is_directory() ? "/" : readWholeFile(entry.path().string());
    }
    return tree;
}

// The first difference between two stores, or "" when they are the same.
std::string storeDifference(const std::string& expected, const std::string& actual) {
    // The first loop finds names missing from actual or with other bytes; the second finds names
    // only actual has.
    const auto a = treeOf(expected);
    const auto b = treeOf(actual);
    for (const auto& [name, bytes] : a) {
        const auto found = b.find(name);
        if (found == b.end()) {
            return name + " is missing";
        }
        if (found->second != bytes) {
            return name + " differs";
        }
    }
    for (const auto& [name, bytes] : b) {
        if (a.count(name) == 0) {
            return name + " is extra";
        }
    }
    return "";
}

// Parts run one at a time in the given order; a failing part stops the rest through the ASSERT.
void runParts(const std::string& output, const std::vector<int>& parts) {
    for (const int k : parts) {
        const ToolRun part = runTool({"-q", "--part", std::to_string(k), output});
        ASSERT_EQ(part.status, 0) << "part " << k << ": " << part.out << part.err;
    }
}

// All the parts started together, each with its threads.
void runPartsAtOnce(const std::string& output, int parts) {
    // One descriptor on /dev/null serves as both the output and error of every part.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::vector<int> pids;
    // All parts start, highest first, before any is waited on, so they run at the same time.
    for (int k = parts - 1; k >= 0; --k) {
        pids.push_back(startTool({"-q", "--part", std::to_string(k), output}, devNull, devNull));
    }
    for (const int pid : pids) {
        // Every part is waited for even when an earlier one failed, since EXPECT does not return.
        EXPECT_EQ(waitTool(pid), 0);
    }
    close(devNull);
}

// Options arrive by value, so the caller's vector is left as it was.
std::vector<std::string> withArgs(std::vector<std::string> options,
                                  const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

struct StoreCase {
    const char* name;
    int parts;
    bool atOnce;
    // Given both to the single run and to the plan, so the two stores must agree.
    std::vector<std::string> options;  // of the run and of the plan alike
};

class ZarrParts : public ::testing::TestWithParam<StoreCase> {};

TEST_P(ZarrParts, GiveTheStoreOfOneProcess) {
    const StoreCase& c = GetParam();
    TempDir dir;
    makeMontage(dir.file("in"));
    // The reference store of a one-process run; "--" ends the options before the paths.
    const ToolRun one =
        runTool(withArgs(c.options, {"-q", "--", dir.file("one.zarr"), dir.file("in")}));
    ASSERT_EQ(one.status, 0) << one.err;

    // OUTPUT holds an earlier run's store, which the finish replaces.
    const std::string output = dir.file("many.zarr");
    // OUTPUT first holds a plain single run's store, whose tree is kept to show that the plan and
    // the parts leave it untouched.
    ASSERT_EQ(runTool({"-q", "--format", "ome-zarr", output, dir.file("in")}).status, 0);
    const auto earlier = treeOf(output);
    const ToolRun plan = runTool(
        withArgs(c.options, {"--plan", std::to_string(c.parts), "--", output, dir.file("in")}));
    ASSERT_EQ(plan.status, 0) << plan.err;
    // The plan prints at least what the single run printed, as the start of its output.
    EXPECT_EQ(plan.out.substr(0, one.out.size()), one.out) << plan.err;
    // The plan writes the store's metadata into the plan directory at once.
    EXPECT_TRUE(fileExists(planDir(output) + "/store/.zattrs"));

    if (c.atOnce) {
        runPartsAtOnce(output, c.parts);
    } else {
        // Run one by one, parts go last to first.
        std::vector<int> order;
        for (int k = c.parts - 1; k >= 0; --k) {
            order.push_back(k);
        }
        runParts(output, order);
    }
    EXPECT_TRUE(treeOf(output) == earlier) << "OUTPUT changed before the finish";
    // A part that is done runs again with status 0 and says so instead of writing.
    const ToolRun again = runTool({"--part", "0", output});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("part 0 of " + std::to_string(c.parts) + " already done"),
              std::string::npos)
        << again.out;

    const ToolRun finish = runTool({"--finish", "--verify", output});
    ASSERT_EQ(finish.status, 0) << finish.out << finish.err;
    EXPECT_EQ(finish.out, "");
    // File for file and byte for byte, the finished store must equal the one-process store.
    EXPECT_EQ(storeDifference(dir.file("one.zarr"), output), "");
    EXPECT_FALSE(fileExists(planDir(output))) << "the finish left the plan";
}

// Three stores: one part, four parts at once with three zstd levels, and eleven parts at once, one
// per page; each case's name names its test.
INSTANTIATE_TEST_SUITE_P(
    Stores, ZarrParts,
    ::testing::Values(StoreCase{"OnePart", 1, false, {"--format", "ome-zarr"}},
                      StoreCase{"PyramidZstdAtOnce",
                                4,
                                true,
                                {"--format", "ome-zarr", "--levels", "3", "--chunk", "200x300",
                                 "--compression", "zstd"}},
                      // A part for each page; small chunks, so many per page.
                      StoreCase{"PartPerPagePixelSizeTurned",
                                11,
                                true,
                                {"--format", "ome-zarr", "--levels", "2", "--chunk", "128",
                                 "--pixel-size", "0.5 um", "--turn", "cw", "--snake"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two levels, zstd and chunks of 256, shared by the retry, refusal, verify and damage tests.
const std::vector<std::string> kPyramid = {"--format",      "ome-zarr", "--levels", "2",
                                           "--compression", "zstd",     "--chunk",  "256"};

TEST(ZarrPartsRetry, AKilledPartAndAHalfWrittenOneRunAgainGiveTheSameStore) {
    TempDir dir;
    makeMontage(dir.file("in"));
    ASSERT_EQ(runTool(withArgs(kPyramid, {"-q", dir.file("one.zarr"), dir.file("in")})).status, 0);
    const std::string output = dir.file("many.zarr");
    ASSERT_EQ(runTool(withArgs(kPyramid, {"-q", "--plan", "4", output, dir.file("in")})).status, 0);
    // Part 1 killed wherever it is.
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int pid = startTool({"-q", "--part", "1", output}, devNull, devNull);
    // Killed after 20 ms, so part 1 may stop at any point, even before writing anything.
    usleep(20000);
    kill(pid, SIGKILL);
    // Only reaps the process; its status after SIGKILL is not checked.
    waitTool(pid);
    close(devNull);
    // Part 2 as a crash before its record leaves it: a chunk file of page 6
    // cut short, another one's write never renamed into place.
    runParts(output, {2});
    const std::string store = planDir(output) + "/store";
    // With its record gone, part 2 counts as not done though its chunks were written.
    ASSERT_EQ(unlink((planDir(output) + "/part-2").c_str()), 0);
    // Level 0, page 6, which lies in part 2 (pages 5 to 7).
    writeWholeFile(store + "/0/6/0/0", "cut");
    writeWholeFile(store + "/1/6/0/.quiltra-999999-0", "half a chunk");

    // All four parts run again at once; the finish must still equal the reference, so neither the
    // cut chunk nor the leftover temporary file may reach OUTPUT.
    runPartsAtOnce(output, 4);
    const ToolRun finish = runTool({"--finish", "--verify", output});
    ASSERT_EQ(finish.status, 0) << finish.err;
    EXPECT_EQ(storeDifference(dir.file("one.zarr"), output), "");
}

TEST(ZarrPartsRefusals, MissingPartsChangedTilesAndTooManyParts) {
    TempDir dir;
    makeMontage(dir.file("in"));
    const std::string output = dir.file("many.zarr");
    ASSERT_EQ(runTool(withArgs(kPyramid, {"-q", "--plan", "4", output, dir.file("in")})).status, 0);
    // Parts 1 and 3 are never run.
    runParts(output, {0, 2});

    const ToolRun finish = runTool({"--finish", output});
    EXPECT_EQ(finish.status, 4);
    EXPECT_NE(finish.err.find("parts not done: 1 3 (of 0 to 3); nothing changed"),
              std::string::npos)
        << finish.err;
    // The refusal names the missing parts as an sbatch array to run again; OUTPUT is not made and
    // the plan's store is kept.
    EXPECT_NE(finish.err.find("sbatch --array=1,3 "), std::string::npos) << finish.err;
    EXPECT_FALSE(fileExists(output));
    EXPECT_TRUE(fileExists(planDir(output) + "/store/0/.zarray"));

    // Twelve parts for 11 pages are refused with status 1, before any plan directory exists.
    const ToolRun tooMany =
        runTool(withArgs(kPyramid, {"--plan", "12", dir.file("other.zarr"), dir.file("in")}));
    EXPECT_EQ(tooMany.status, 1);
    EXPECT_NE(tooMany.err.find("the stack has 11 pages, so at most 11 parts"), std::string::npos)
        << tooMany.err;
    EXPECT_FALSE(fileExists(planDir(dir.file("other.zarr"))));

    // A tile rewritten after the plan: the part refuses, naming it.
    const std::string tile = dir.file("in/tile_0002.tif");
    // The tile keeps the same bytes and is still refused, so the part's check does not rest on the
    // content alone.
    writeWholeFile(tile, readWholeFile(tile));
    const ToolRun changed = runTool({"--part", "1", output});
    EXPECT_EQ(changed.status, 2);
    EXPECT_NE(changed.err.find(tile + ": changed since the plan was made"), std::string::npos)
        << changed.err;

    // The store's metadata changed under the plan: the part refuses.
    ASSERT_EQ(
        runTool({"-q", "--plan", "4", "--format", "ome-zarr", dir.file("b.zarr"), dir.file("in")})
            .status,
        0);
    // "{}" has no "quiltra" key, so the part refuses with status 4 and asks for a new plan.
    writeWholeFile(planDir(dir.file("b.zarr")) + "/store/.zattrs", "{}");
    const ToolRun gone = runTool({"--part", "0", dir.file("b.zarr")});
    EXPECT_EQ(gone.status, 4);
    EXPECT_NE(gone.err.find("is gone or its metadata changed: plan again"), std::string::npos)
        << gone.err;
}

TEST(ZarrPartsVerify, ACorruptOrMissingChunkFileCostsItsPartTheRecord) {
    TempDir dir;
    makeMontage(dir.file("in"));
    ASSERT_EQ(runTool(withArgs(kPyramid, {"-q", dir.file("one.zarr"), dir.file("in")})).status, 0);
    const std::string output = dir.file("many.zarr");
    ASSERT_EQ(runTool(withArgs(kPyramid, {"-q", "--plan", "4", output, dir.file("in")})).status, 0);
    runPartsAtOnce(output, 4);
    // A byte changed in a level-1 chunk of page 7 (part 2), at its size; a
    // level-0 chunk of page 10 (part 3) gone.
    const std::string store = planDir(output) + "/store";
    // Key 1/6/0/0 is level 1, page index 6, which the message counts from 1 as page 7, in part 2.
    std::string chunk = readWholeFile(store + "/1/6/0/0");
    ASSERT_GT(chunk.size(), 20u);
    // The lowest bit of the middle byte flips and the size stays the same, so only the checksum
    // can tell.
    chunk[chunk.size() / 2] = static_cast<char>(chunk[chunk.size() / 2] ^ 0x01);
    writeWholeFile(store + "/1/6/0/0", chunk);
    // Page index 9, page 10 in the message, in part 3 (pages 8 to 10).
    ASSERT_EQ(unlink((store + "/0/9/0/1").c_str()), 0);

    // Both parts named, their records gone, the others kept.
    const ToolRun finish = runTool({"--finish", "--verify", output});
    EXPECT_EQ(finish.status, 4);
    EXPECT_NE(finish.err.find(store + ": page 7 (part 2) does not match its checksum"),
              std::string::npos)
        << finish.err;
    EXPECT_NE(finish.err.find(store + "/0/9/0/1: page 10 (part 3) cannot be read back"),
              std::string::npos)
        << finish.err;
    EXPECT_NE(finish.err.find("sbatch --array=2,3 "), std::string::npos) << finish.err;
    EXPECT_FALSE(fileExists(output));
    // Only the failing parts lose their records; parts 0 and 1 stay done, so running 2 and 3 again
    // is enough.
    EXPECT_FALSE(fileExists(planDir(output) + "/part-2"));
    EXPECT_TRUE(fileExists(planDir(output) + "/part-1"));

    runParts(output, {2, 3});
    const ToolRun mended = runTool({"--finish", "--verify", output});
    ASSERT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(storeDifference(dir.file("one.zarr"), output), "");
}

TEST(ZarrPartsOutput, ADirectoryNoRunWroteIsNeverReplaced) {
    TempDir dir;
    makeMontage(dir.file("in"));
    const std::string output = dir.file("many.zarr");
    mkdir(output.c_str(), 0755);
    writeWholeFile(output + "/notes.txt", "mine\n");
    // At the plan: refused as a single run refuses it, and no plan made.
    const ToolRun plan =
        runTool({"-q", "--plan", "2", "--format", "ome-zarr", output, dir.file("in")});
    // At the plan, a directory without the marker is refused with status 4 and no plan directory
    // is made.
    EXPECT_EQ(plan.status, 4);
    EXPECT_NE(plan.err.find("not an earlier Quiltra output"), std::string::npos) << plan.err;
    EXPECT_FALSE(fileExists(planDir(output)));

    // Made after the plan: the finish refuses and changes nothing.
    ASSERT_EQ(unlink((output + "/notes.txt").c_str()), 0);
    ASSERT_EQ(rmdir(output.c_str()), 0);
    ASSERT_EQ(runTool({"-q", "--plan", "2", "--format", "ome-zarr", output, dir.file("in")}).status,
              0);
    runParts(output, {0, 1});
    mkdir(output.c_str(), 0755);
    writeWholeFile(output + "/notes.txt", "mine\n");
    const ToolRun refused = runTool({"--finish", output});
    EXPECT_EQ(refused.status, 4);
    // The finish refuses with status 4, prints this line on standard output, leaves the user's
    // file as it was and keeps the part records, so it can run again once the directory is gone.
    EXPECT_EQ(refused.out, "error on write output\n");
    EXPECT_NE(refused.err.find(output + ": cannot replace: a directory that is not an earlier"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(readWholeFile(output + "/notes.txt"), "mine\n");
    EXPECT_TRUE(fileExists(planDir(output) + "/part-1"));

    ASSERT_EQ(unlink((output + "/notes.txt").c_str()), 0);
    ASSERT_EQ(rmdir(output.c_str()), 0);
    const ToolRun finish = runTool({"--finish", output});
    EXPECT_EQ(finish.status, 0) << finish.err;
    // Level 0, page index 10: the last page's chunk is in place.
    EXPECT_TRUE(fileExists(output + "/0/10/0/0"));
}

TEST(ZarrPartsDamage, OnePartsDamageEndsTheFinishWithStatusFive) {
    // Two tiles of 9 pages; page 6 of b has its strip past the end of the
    // file, which lands in part 2 of 3 (pages 6 to 8).
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    std::vector<RawPage> a, b;
    // Each page has its own fill, 100 + p in a and 200 + p in b, so pages placed wrongly would
    // show.
    for (uint16_t p = 0; p < 9; ++p) {
        a.push_back(rawGreyPage(37, 23, std::vector<uint16_t>(37 * 23, uint16_t(100 + p))));
        b.push_back(rawGreyPage(37, 23, std::vector<uint16_t>(37 * 23, uint16_t(200 + p))));
    }
    // 1 << 30 lies far past the end of b.tif, which holds only nine 37 x 23 pages.
    setTag(b[6], 273, 4, 1u << 30);
    writeWholeFile(dir.file("in/a.tif"), rawTiff(a));
    writeWholeFile(dir.file("in/b.tif"), rawTiff(b));
    // The single run ends with status 5 for the damage and still writes its store, which is the
    // reference below.
    const ToolRun one = runTool({"--format", "ome-zarr", "--levels", "2", dir.file("one.zarr"),
                                 dir.file("in"), "2", "1", "0"});
    ASSERT_EQ(one.status, 5) << one.err;

    const std::string output = dir.file("many.zarr");
    ASSERT_EQ(runTool({"-q", "--plan", "3", "--format", "ome-zarr", "--levels", "2", output,
                       dir.file("in"), "2", "1", "0"})
                  .status,
              0);
    // Every part exits 0, part 2 included despite its damaged page; status 5 comes only at the
    // finish.
    for (const char* k : {"2", "0", "1"}) {
        EXPECT_EQ(runTool({"-q", "--part", k, output}).status, 0) << "part " << k;
    }
    const ToolRun finish = runTool({"--finish", output});
    EXPECT_EQ(finish.status, 5) << finish.err;
    // With warnings removed, the finish reports the damage exactly as the single run does.
    EXPECT_EQ(withoutWarnings(finish.err), withoutWarnings(one.err));
    EXPECT_EQ(storeDifference(dir.file("one.zarr"), output), "");
}

}  // namespace

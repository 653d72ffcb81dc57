// Memory or descriptors running short while a stack is made: the run either
// makes the exact stack or stops with the status for the resource, leaving
// the previous output as it was. Never damage, never a crash.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const char kPrevious[] = "the previous output\n";

// The tool with a resource limit (RLIMIT_AS in KiB, or RLIMIT_NOFILE), on
// the first processor or on every one, run from `dir` with none of the test's
// own descriptors: what the limit leaves is the tool's alone.
ToolRun runLimited(const TempDir& dir, int resource, rlim_t value, bool oneCpu,
                   const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUILTRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    IsolatedRun how;
    how.cpus = oneCpu ? 1 : 0;
    how.resource = resource;
    how.limit = resource == RLIMIT_AS ? value * 1024 : value;
    return runIsolated(dir.path(), argv, how);
}

struct Shortage {
    const char* name;
    int resource;
    std::vector<rlim_t> values;         // tried from the smallest up
    int status;                         // of a run that is short
    std::vector<std::string> messages;  // one of them on standard error
};

void expectExactOrClean(const TempDir& dir, const std::string& reference, const Shortage& s,
                        const std::vector<std::string>& args) {
    int shortRuns = 0;
    for (const bool oneCpu : {true, false}) {
        for (const rlim_t value : s.values) {
            SCOPED_TRACE(std::string(s.name) + " " + std::to_string(value) +
                         (oneCpu ? " on one processor" : " on every processor"));
            writeWholeFile(dir.file("out.tif"), kPrevious);
            const ToolRun run = runLimited(dir, s.resource, value, oneCpu, args);
            if (run.status == 0) {
                EXPECT_TRUE(readWholeFile(dir.file("out.tif")) == reference) << "other bytes";
                continue;
            }
            ++shortRuns;
            EXPECT_EQ(run.status, s.status) << run.out << run.err;
            bool said = false;
            for (const std::string& message : s.messages) {
                said = said || run.err.find(message) != std::string::npos;
            }
            EXPECT_TRUE(said) << run.out << run.err;
            EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
            EXPECT_EQ(readWholeFile(dir.file("out.tif")), kPrevious);
        }
    }
    EXPECT_GT(shortRuns, 0) << "no limit was tight enough to be met";
}

TEST(ResourceShortage, MemoryShortIsStatusThreeNeverDamage) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space: ulimit -v cannot "
                        "limit the tool";
    }
    // Compressed tiles, where libtiff allocates strip buffers of its own, and
    // plain ones, which are read without libtiff.
    for (const TileCompression compression : {TileCompression::kDeflate, TileCompression::kNone}) {
        SCOPED_TRACE(tileCompressionName(compression));
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
        TileEncoding encoding;
        encoding.compression = compression;
        writeTiles(dir.file("in"), randomTiles(4, 1024, 1024, 6, 3), encoding);
        const ToolRun full = runTool({dir.file("reference.tif"), dir.file("in"), "2", "2", "10"});
        ASSERT_EQ(full.status, 0) << full.err;
        // KiB of address space, from less than the tool needs to start to
        // more than the stitch wants.
        expectExactOrClean(
            dir, readWholeFile(dir.file("reference.tif")),
            {"address space KiB",
             RLIMIT_AS,
             {12288, 16384, 20480, 24576, 32768, 49152, 65536, 98304, 131072, 196608, 262144},
             3,
             {"memory allocation error.\n"}},
            {"out.tif", "in", "2", "2", "10"});
    }
}

TEST(ResourceShortage, FewDescriptorsMeanFewerThreadsOrAClearRefusal) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
    writeTiles(dir.file("in"), randomTiles(200, 32, 32, 2, 5), {TileCompression::kLzw});
    const ToolRun full = runTool({dir.file("reference.tif"), dir.file("in"), "20", "10", "10"});
    ASSERT_EQ(full.status, 0) << full.err;
    // Below 6 the standard streams, the output and one tile do not fit.
    expectExactOrClean(dir, readWholeFile(dir.file("reference.tif")),
                       {"descriptors",
                        RLIMIT_NOFILE,
                        {4, 5, 6, 7, 9, 12, 40},
                        2,
                        {"too few file descriptors", "Too many open files"}},
                       {"out.tif", "in", "20", "10", "10"});
    // A limit that leaves room for one tile at a time, whatever the number of
    // processors, makes the stack.
    writeWholeFile(dir.file("out.tif"), kPrevious);
    const ToolRun nine =
        runLimited(dir, RLIMIT_NOFILE, 9, false, {"out.tif", "in", "20", "10", "10"});
    EXPECT_EQ(nine.status, 0) << nine.err;
    EXPECT_TRUE(readWholeFile(dir.file("out.tif")) == readWholeFile(dir.file("reference.tif")));
}

}  // namespace

// The output is replaced whole or not at all, and no input makes a run hang,
// lose a user's file or hide damage: shown end to end on the real binary.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

// The earlier output each test puts in place; finding these bytes afterwards shows it was kept.
const char kOldOutput[] = "an earlier stack, to be kept";

// Collects the directory's names into a sorted set, leaving out . and ... A directory that cannot
// be opened gives an empty set, the same as an empty directory.
std::set<std::string> entriesOf(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Returns the wchar count from /proc/<pid>/io, the bytes the process has passed to write calls,
// including those to /dev/null. It returns 0 when the file cannot be read or has no such line.
uint64_t bytesWritten(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

TEST(OutputSafety, KilledInTheMiddleOfTheWriteLeavesThePreviousOutput) {
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        mkdir(dir.file("out").c_str(), 0755);
        // 64 pages of 2048 x 2048: 512 MiB to write, page by page.
        writeWholeFile(dir.file("in/a.tif"), rawTiff(hollowPages(2048, 2048, 64)));
        writeWholeFile(dir.file("out/stack.tif"), kOldOutput);
        // Both of the tool's output streams go to /dev/null, so nothing has to read them while the
        // test waits.
        const int devNull = open("/dev/null", O_WRONLY);
        const int pid =
            startTool({dir.file("out/stack.tif"), dir.file("in"), "1", "1", "0"}, devNull, devNull);
        close(devNull);
        // Stop it once its writes have gone past the head of the file, and
        // check that it is still there: then it is in the middle of the stack.
        while (bytesWritten(pid) < (uint64_t{8} << 20)) {
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, WNOHANG), 0) << "the tool ended before the check";
        }
        // Stopping the tool freezes its count, so the check below and the signal act on the same
        // moment of the write. WUNTRACED makes waitpid report the stop.
        kill(pid, SIGSTOP);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(wstatus));
        // Still under the full 512 MiB, so the stack was not finished when it was stopped.
        EXPECT_LT(bytesWritten(pid), uint64_t{512} << 20);
        // SIGKILL ends even a stopped process; SIGTERM and SIGINT stay pending until SIGCONT
        // resumes it, and are delivered then.
        kill(pid, signal);
        kill(pid, SIGCONT);
        // waitTool reports a death by signal as 128 plus the signal number.
        EXPECT_EQ(waitTool(pid), 128 + signal);
        EXPECT_EQ(readWholeFile(dir.file("out/stack.tif")), kOldOutput);
        // Nothing but the earlier output is left in the directory: no partly written file under
        // any name.
        EXPECT_EQ(entriesOf(dir.file("out")), std::set<std::string>{"stack.tif"});
    }
}

// Where the file system cannot make unnamed files, the new file has a hidden
// name; a signal must take it away with the run.
TEST(OutputSafety, HiddenNewFileGoesWithTheSignal) {
    // A forked child uses the output functions directly, so the signal reaches it while the hidden
    // file exists.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        writeWholeFile(dir.file("stack.tif"), kOldOutput);
        const pid_t pid = fork();
        if (pid == 0) {
            // Forbids unnamed files, so openOutput must take the hidden-name path.
            allowUnnamedOutput(false);
            OutputFile out;
            // The child exits with 1 if it did not get a hidden file, which fails the parent's
            // WIFSIGNALED check instead of passing unchecked.
            if (openOutput(dir.file("stack.tif"), 4096, out) != OutputOpen::kOpened ||
                out.hiddenPath.empty()) {
                _exit(1);
            }
            // The parent expects death by this same signal, not exit 2, and no hidden file left
            // behind.
            raise(signal);
            _exit(2);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal) << wstatus;
        EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"stack.tif"});
        EXPECT_EQ(readWholeFile(dir.file("stack.tif")), kOldOutput);
    }
}

// Both paths are checked: unnamed files and hidden names.
TEST(OutputSafety, ReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
    for (const bool unnamed : {true, false}) {
        allowUnnamedOutput(unnamed);
        TempDir dir;
        writeWholeFile(dir.file("old.tif"), kOldOutput);
        chmod(dir.file("old.tif").c_str(), 0640);
        for (const std::string name : {"old.tif", "new.tif"}) {
            OutputFile out;
            // Opens for 4 bytes, writes exactly those 4 at offset 0, then commits, which puts them
            // under the name.
            ASSERT_EQ(openOutput(dir.file(name), 4, out), OutputOpen::kOpened);
            ASSERT_TRUE(writeOutputAt(out, "abcd", 4, 0));
            ASSERT_TRUE(commitOutput(out));
            EXPECT_EQ(readWholeFile(dir.file(name)), "abcd");
        }
        struct stat st;
        ASSERT_EQ(stat(dir.file("old.tif").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // umask can only be read by setting it, so the old mask is put back at once.
        const mode_t mask = umask(0);
        umask(mask);
        ASSERT_EQ(stat(dir.file("new.tif").c_str(), &st), 0);
        // A file that did not exist before gets 0666 minus the umask; for example, umask 022 gives
        // 0644.
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        EXPECT_EQ(entriesOf(dir.path()), (std::set<std::string>{"new.tif", "old.tif"}));
    }
    // Puts back the default for the tests that follow in this process.
    allowUnnamedOutput(true);
}

// A small file system of its own, mounted for the test where that is allowed.
class SmallFileSystem {
public:
    // Mounting needs privilege. If the mount fails, mounted_ stays false and the tests skip, with
    // errno still set from mount for their message.
    explicit SmallFileSystem(const std::string& where) : where_(where) {
        mkdir(where.c_str(), 0755);
        mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) {
            // MNT_DETACH unmounts even while the file system is busy, so the TempDir can be
            // removed after it.
            umount2(where_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};

TEST(OutputSafety, FullDiskLeavesNothingNewAndThePreviousOutputWhole) {
    const struct {
        const char* name;
        uint32_t height;
        size_t pages;
    } stacks[] = {
        {"a 4 MiB stack", 512, 4},
        // 1 MiB of samples and the header: less than a block more than the
        // 1 MiB file system holds.
        {"a stack of 1 MiB and a few hundred bytes", 256, 2},
    };
    for (const auto& stack : stacks) {
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), randomTiles(2, 512, stack.height, stack.pages));
        const SmallFileSystem disk(dir.file("disk"));
        if (!disk.mounted()) {
            // GTEST_SKIP returns from the whole test, not only from this loop pass.
            GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
        }
        for (const bool previous : {false, true}) {
            SCOPED_TRACE(std::string(stack.name) +
                         (previous ? ", with a previous output" : ", without a previous output"));
            // The pass without a previous output runs first; it must have left the disk empty, so
            // this file is the only one there.
            if (previous) {
                writeWholeFile(dir.file("disk/stack.tif"), kOldOutput);
            }
            const ToolRun run =
                runTool({dir.file("disk/stack.tif"), dir.file("in"), "2", "1", "0"});
            EXPECT_EQ(run.status, 4);
            // The last 22 bytes of standard output are exactly "error on write output" and its
            // newline.
            EXPECT_EQ(run.out.substr(run.out.size() - 22), "error on write output\n") << run.out;
            if (previous) {
                EXPECT_EQ(readWholeFile(dir.file("disk/stack.tif")), kOldOutput);
                EXPECT_EQ(entriesOf(dir.file("disk")), std::set<std::string>{"stack.tif"});
            } else {
                // Without a previous output, a failed run leaves the disk empty.
                EXPECT_TRUE(entriesOf(dir.file("disk")).empty());
            }
        }
    }
}

// Every file under `root` and its bytes.
std::map<std::string, std::string> treeOf(const std::string& root) {
    // Maps every path under root to its bytes, and directories to "". Comparing two maps then
    // catches any file or directory added, removed or changed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        files[entry.path().string()] = entry.is_regular_file() ? readWholeFile(entry.path()) : "";
    }
    return files;
}

// Level 0 uncompressed is written by the stitch's thread, the levels below
// and zstd chunks by the write threads: whichever fails, the run ends with
// the chunk named, nothing of the new store is left, and the earlier store
// stays whole.
TEST(OutputSafety, FullDiskFailsAStoreAndKeepsTheEarlierOne) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(2, 512, 512, 4));  // a 4 MiB stack
    mkdir(dir.file("small").c_str(), 0755);
    // A store small enough to fit on the 1 MiB disk, made first as the earlier store that must
    // survive.
    writeTiles(dir.file("small"), randomTiles(2, 16, 16, 1, 1));
    const SmallFileSystem disk(dir.file("disk"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    const std::string store = dir.file("disk/s.zarr");
    ASSERT_EQ(runTool({"--format", "ome-zarr", store, dir.file("small"), "2", "1", "0"}).status, 0);
    const std::map<std::string, std::string> earlier = treeOf(store);
    const std::vector<std::string> choices[] = {
        {}, {"--levels", "3"}, {"--compression", "zstd", "--levels", "2"}};
    for (const std::vector<std::string>& choice : choices) {
        std::vector<std::string> args = {"--format", "ome-zarr"};
        args.insert(args.end(), choice.begin(), choice.end());
        SCOPED_TRACE(choice.empty() ? "uncompressed" : choice[0] + " " + choice[1]);
        for (const char* arg : {"2", "1", "0"}) {
            args.push_back(arg);
        }
        // Puts the store and the input directory in front of the three grid numbers, giving
        // --format ome-zarr [choice] store in 2 1 0.
        args.insert(args.end() - 3, {store, dir.file("in")});
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out.substr(run.out.size() - 22), "error on write output\n") << run.out;
        // rfind with position 0 returning 0 means standard error starts with this text.
        EXPECT_EQ(run.err.rfind("quiltra: " + store + ": cannot write the stack: cannot ", 0), 0u)
            << run.err;
        // The system's text for a full disk ends the message.
        EXPECT_NE(run.err.find("No space left on device\n"), std::string::npos) << run.err;
        EXPECT_EQ(entriesOf(dir.file("disk")), std::set<std::string>{"s.zarr"});
        EXPECT_EQ(treeOf(store), earlier);
    }
}

// On tmpfs the room is checked, not set aside: when someone else takes it
// during the run the write fails, and the new file goes with it.
TEST(OutputSafety, RoomTakenDuringTheRunFailsTheWriteAndLeavesNothing) {
    TempDir dir;
    const SmallFileSystem disk(dir.file("disk"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    writeWholeFile(dir.file("disk/stack.tif"), kOldOutput);
    OutputFile out;
    // Opens for 512 KiB, which the empty 1 MiB tmpfs has room for at this point.
    ASSERT_EQ(openOutput(dir.file("disk/stack.tif"), 512 << 10, out), OutputOpen::kOpened);
    // 600 KiB written by another writer leaves about 1024 - 600 = 424 KiB, less than the 512 KiB
    // to be written.
    writeWholeFile(dir.file("disk/other"), std::string(600 << 10, 'x'));
    const std::string samples(512 << 10, 's');
    EXPECT_FALSE(writeOutputAt(out, samples.data(), samples.size(), 0));
    // Abandoning the output takes the new file away; the test then checks that only the other
    // writer's file and the earlier output remain.
    abandonOutput(out);
    EXPECT_EQ(readWholeFile(dir.file("disk/stack.tif")), kOldOutput);
    EXPECT_EQ(entriesOf(dir.file("disk")), (std::set<std::string>{"other", "stack.tif"}));
}

TEST(OutputSafety, TwoRunsOnOneOutputLeaveOneWholeStack) {
    TempDir dir;
    mkdir(dir.file("a").c_str(), 0755);
    mkdir(dir.file("b").c_str(), 0755);
    writeTiles(dir.file("a"), randomTiles(4, 512, 512, 8, 1));
    writeTiles(dir.file("b"), randomTiles(4, 512, 512, 8, 2));
    // Each input is stitched alone first, so the reference stacks tell which run's whole result
    // ended up in out.tif.
    ASSERT_EQ(runTool({dir.file("a.tif"), dir.file("a"), "2", "2", "10"}).status, 0);
    ASSERT_EQ(runTool({dir.file("b.tif"), dir.file("b"), "2", "2", "10"}).status, 0);
    const std::string stackA = readWholeFile(dir.file("a.tif"));
    const std::string stackB = readWholeFile(dir.file("b.tif"));
    // The two inputs differ, so the two stacks differ, and a mix of them could not pass the check
    // below.
    ASSERT_NE(stackA, stackB);
    for (int trial = 0; trial < 4; ++trial) {
        const int devNull = open("/dev/null", O_WRONLY);
        const int first =
            startTool({dir.file("out.tif"), dir.file("a"), "2", "2", "10"}, devNull, devNull);
        const int second =
            startTool({dir.file("out.tif"), dir.file("b"), "2", "2", "10"}, devNull, devNull);
        close(devNull);
        EXPECT_EQ(waitTool(first), 0);
        EXPECT_EQ(waitTool(second), 0);
        const std::string result = readWholeFile(dir.file("out.tif"));
        // Whichever run finishes last, the file is one whole stack, never parts of both.
        EXPECT_TRUE(result == stackA || result == stackB) << "trial " << trial;
    }
    // No temporary file of either run is left in the directory.
    EXPECT_EQ(entriesOf(dir.path()),
              (std::set<std::string>{"a", "a.tif", "b", "b.tif", "out.tif"}));
}

TEST(OutputSafety, OutputThroughASymbolicLinkReplacesItsTarget) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    mkdir(dir.file("elsewhere").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(2, 8, 6, 2));
    writeWholeFile(dir.file("elsewhere/real.tif"), kOldOutput);
    // The link's target is relative, so it is resolved against the link's own directory.
    ASSERT_EQ(symlink("elsewhere/real.tif", dir.file("link.tif").c_str()), 0);
    const ToolRun run = runTool({dir.file("link.tif"), dir.file("in"), "2", "1", "0"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    struct stat st;
    // lstat does not follow the link, so it inspects the link itself.
    ASSERT_EQ(lstat(dir.file("link.tif").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    bool ok = false;
    readStackFile(dir.file("elsewhere/real.tif"), ok);
    EXPECT_TRUE(ok);
    // Nothing else is made beside the target.
    EXPECT_EQ(entriesOf(dir.file("elsewhere")), std::set<std::string>{"real.tif"});
}

TEST(OutputSafety, OutputThatIsATileIsRefusedBeforeAnythingIsRead) {
    struct Case {
        const char* name;
        std::string output;  // relative to the test directory
        bool hardLink;       // output made a hard link to in/a.tif first
    };
    const Case cases[] = {
        {"the tile's own path", "in/a.tif", false},
        {"a hard link to a tile", "copy.tif", true},
        {"a path through a symbolic link", "in/../in/./b.tif", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), randomTiles(2, 8, 6, 1));
        // The tiles are renamed to a.tif and b.tif from the t00 and t01 names writeTiles gave
        // them.
        std::rename(dir.file("in/t00.tif").c_str(), dir.file("in/a.tif").c_str());
        std::rename(dir.file("in/t01.tif").c_str(), dir.file("in/b.tif").c_str());
        if (c.hardLink) {
            // A hard link is the same file under a second name, so comparing names cannot find it.
            ASSERT_EQ(link(dir.file("in/a.tif").c_str(), dir.file(c.output).c_str()), 0);
        }
        const std::string tileA = readWholeFile(dir.file("in/a.tif"));
        const std::string tileB = readWholeFile(dir.file("in/b.tif"));
        const ToolRun run = runTool({dir.file(c.output), dir.file("in"), "2", "1", "0"});
        EXPECT_EQ(run.status, 4);
        // The settings line is printed before the refusal, and nothing about any stitched page
        // follows it.
        EXPECT_EQ(run.out, "X=2, Y=1, overlap=0\nerror on write output\n");
        EXPECT_NE(run.err.find("the output is the tile"), std::string::npos) << run.err;
        EXPECT_EQ(readWholeFile(dir.file("in/a.tif")), tileA);
        EXPECT_EQ(readWholeFile(dir.file("in/b.tif")), tileB);
    }
}

TEST(OutputSafety, SecondRunIntoItsOwnInputDirectoryIsRefused) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(2, 8, 6, 1));
    // The output goes inside the input directory. The first run finds only the two tiles there,
    // but the second also finds the stack the first run left.
    const std::vector<std::string> args = {dir.file("in/stack.tif"), dir.file("in"), "3", "1", "0"};
    ASSERT_EQ(runTool(args).status, 0);
    const std::string first = readWholeFile(dir.file("in/stack.tif"));
    const ToolRun again = runTool(args);
    EXPECT_EQ(again.status, 4);
    EXPECT_EQ(again.out, "X=3, Y=1, overlap=0\nerror on write output\n");
    // The stack from the first run is kept byte for byte.
    EXPECT_EQ(readWholeFile(dir.file("in/stack.tif")), first);
}

// Makes the test directory and its tiles readable by everyone, so that a run
// as another user meets only the output's own permissions.
void openToEveryone(const TempDir& dir, const std::string& tiles) {
    // The test directory, the tile directory and the tiles are opened up, but not the output or
    // its directory; each case sets those itself.
    chmod(dir.path().c_str(), 0755);
    chmod(tiles.c_str(), 0755);
    for (const std::string& name : entriesOf(tiles)) {
        chmod((tiles + "/" + name).c_str(), 0644);
    }
}

// The exact refusal line: the output path, the system's text for the error, and the tool's hint in
// parentheses.
std::string refusedLine(const std::string& output, int error, const std::string& hint) {
    return "quiltra: " + output + ": cannot replace: " + strerror(error) + " (" + hint + ")\n";
}

// An existing output that the running user could not open for writing, or
// whose rename the kernel would refuse, is kept: refused before any tile is
// read, with the reason. Root passes the access check and replaces it.
TEST(OutputSafety, OutputTheUserMayNotReplaceIsRefusedBeforeAnyTileIsRead) {
    // Root is needed to give the outputs to other users and to run the tool as them.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the outputs belong to other users, and the runs are made "
                        "as them";
    }
    constexpr uid_t kRoot = 0;
    constexpr uid_t kUser = 65534;   // runs the tool
    constexpr uid_t kOther = 65533;  // owns the output, and is no one running
    struct Case {
        const char* name;
        mode_t directoryMode;
        uid_t owner;
        mode_t mode;
        uid_t runAs;
        int error;  // 0 when the output is replaced
        const char* hint;
    };
    // EACCES is expected where the file cannot be opened for writing, and EPERM where the sticky
    // directory refuses the rename. Root, and an owner in a sticky directory, are allowed.
    const Case cases[] = {
        {"a read-only file of root, run as another user", 0777, kRoot, 0444, kUser, EACCES,
         "the file is read-only"},
        {"a file only its owner may write, run as another user", 0777, kRoot, 0644, kUser, EACCES,
         "the file is not writable by this user"},
        {"a read-only file of root, run as root", 0777, kRoot, 0444, kRoot, 0, ""},
        {"another user's file in a sticky directory, run as a third", 01777, kOther, 0666, kUser,
         EPERM, "the directory is sticky and the file belongs to another user"},
        {"the user's own file in a sticky directory", 01777, kUser, 0644, kUser, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        mkdir(dir.file("out").c_str(), 0755);
        writeTiles(dir.file("in"), randomTiles(2, 8, 6, 2));
        openToEveryone(dir, dir.file("in"));
        const std::string output = dir.file("out/stack.tif");
        writeWholeFile(output, kOldOutput);
        // Both the owning user and the group are set to c.owner.
        ASSERT_EQ(chown(output.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
        // The directory's mode is set last, after the output has been written into it.
        ASSERT_EQ(chmod(dir.file("out").c_str(), c.directoryMode), 0);

        const std::vector<std::string> args = {output, dir.file("in"), "2", "1", "0"};
        const ToolRun run = c.runAs == kRoot ? runTool(args) : runToolAs(c.runAs, c.runAs, args);
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        // The mode is the case's mode whether the output was replaced or kept.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(entriesOf(dir.file("out")), std::set<std::string>{"stack.tif"});
        if (c.error == 0) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            // A replaced output belongs to the user who ran the tool.
            EXPECT_EQ(st.st_uid, c.runAs);
            bool ok = false;
            readStackFile(output, ok);
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, "X=2, Y=1, overlap=0\nerror on write output\n");
        EXPECT_EQ(run.err, refusedLine(output, c.error, c.hint));
        EXPECT_EQ(readWholeFile(output), kOldOutput);
        EXPECT_EQ(st.st_uid, c.owner);
    }
}

// A chain of `count` links ending in `end`: link1 -> end, link2 -> link1, ...;
// returns the last link's name.
std::string linkChain(const TempDir& dir, int count, const std::string& end) {
    // Each link holds a relative name in the same directory, so the chain resolves wherever the
    // TempDir is. symlink's result is not checked here.
    std::string previous = end;
    for (int n = 1; n <= count; ++n) {
        const std::string name = "link" + std::to_string(n);
        symlink(previous.c_str(), dir.file(name).c_str());
        previous = name;
    }
    return previous;
}

std::string linkText(const std::string& path) {
    char text[4096];
    // readlink does not add a terminating zero, so the returned length bounds the string; a
    // failure, for example on a path that is not a link, gives "".
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
}

// An output whose links the system cannot follow to their end is refused,
// every link left as it was; a chain the system does follow (40 links) is
// replaced at its end, the links kept.
TEST(OutputSafety, SymbolicLinksWithoutAnEndAreRefusedAndKept) {
    struct Case {
        const char* name;
        int chain;  // links from the output to real.tif, or 0 for a loop
        std::vector<std::pair<std::string, std::string>> loop;  // link, what it holds
        bool replaced;
    };
    const Case cases[] = {
        {"a link to itself", 0, {{"a.tif", "a.tif"}}, false},
        {"a loop of two", 0, {{"a.tif", "b.tif"}, {"b.tif", "a.tif"}}, false},
        {"a loop past a chain",
         0,
         {{"a.tif", "b.tif"}, {"b.tif", "c.tif"}, {"c.tif", "b.tif"}},
         false},
        {"41 links, one more than the system follows", 41, {}, false},
        {"40 links, as many as the system follows", 40, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTiles(dir.file("in"), randomTiles(2, 8, 6, 2));
        std::string output;
        // A chain case ends in the earlier output real.tif; a loop case starts at the first link
        // named in the loop.
        if (c.chain > 0) {
            writeWholeFile(dir.file("real.tif"), kOldOutput);
            output = dir.file(linkChain(dir, c.chain, "real.tif"));
        } else {
            for (const auto& [name, text] : c.loop) {
                ASSERT_EQ(symlink(text.c_str(), dir.file(name).c_str()), 0);
            }
            output = dir.file(c.loop.front().first);
        }
        std::vector<std::pair<std::string, std::string>> links;
        // Every link's text is recorded before the run, so the check after it shows that no link
        // was rewritten or replaced.
        for (const std::string& name : entriesOf(dir.path())) {
            if (name != "in" && name != "real.tif") {
                links.emplace_back(name, linkText(dir.file(name)));
            }
        }
        const std::set<std::string> before = entriesOf(dir.path());

        const ToolRun run = runTool({output, dir.file("in"), "2", "1", "0"});
        for (const auto& [name, text] : links) {
            EXPECT_EQ(linkText(dir.file(name)), text) << name;
        }
        EXPECT_EQ(entriesOf(dir.path()), before);
        if (c.replaced) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            bool ok = false;
            readStackFile(dir.file("real.tif"), ok);
            EXPECT_TRUE(ok);
            continue;
        }
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, "X=2, Y=1, overlap=0\nerror on write output\n");
        // The same refusal for a loop and for a chain one link too long.
        EXPECT_EQ(run.err,
                  refusedLine(output, ELOOP,
                              "a loop of symbolic links, or more than the system follows"));
        // Only chain cases have a real.tif at the end.
        if (c.chain > 0) {
            EXPECT_EQ(readWholeFile(dir.file("real.tif")), kOldOutput);
        }
    }
}

// Standard output or error as a pipe nobody reads any more.
int closedPipe() {
    // Closing the read end at once means every write to the write end fails with EPIPE, or raises
    // SIGPIPE. Returns -1 if no pipe can be made.
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    close(fds[0]);
    return fds[1];
}

TEST(OutputSafety, ClosedProgressStreamsDoNotStopTheStitch) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    const std::vector<TilePages> tiles = randomTiles(90, 4, 4, 1);  // t00 .. t89
    writeTiles(dir.file("in"), tiles);
    // A tile past the end of its file, so that standard error has a say too.
    RawPage lost = rawGreyPage(4, 4, std::vector<uint16_t>(16, 1));
    // Tag 273, StripOffsets, set as a LONG far past the end of the file, so the page's samples
    // cannot be read.
    setTag(lost, 273, 4, 1u << 30);
    writeWholeFile(dir.file("in/t99.tif"), rawTiff({lost}));
    // One row of 91 tiles: the 90 good tiles and t99.
    const GridSettings grid{91, 1, 0};
    const std::vector<std::string> args = {dir.file("out.tif"), dir.file("in"), "91", "1", "0"};
    const int devNull = open("/dev/null", O_WRONLY);
    const int closedOut = closedPipe();
    const int closedErr = closedPipe();
    struct {
        const char* name;
        int out, err;
    } streams[] = {{"standard output", closedOut, devNull},
                   {"standard error", devNull, closedErr},
                   {"both", closedOut, closedErr}};
    std::vector<TilePages> placed = tiles;
    // The unreadable tile is expected to show as zeros in the stack.
    placed.push_back({TilePage{4, 4, std::vector<uint16_t>(16, 0)}});
    const StackImage expected = expectedStack(grid, placed);
    for (const auto& s : streams) {
        SCOPED_TRACE(s.name);
        // Removing the output first keeps a stack from the previous pass from passing for this
        // one.
        std::remove(dir.file("out.tif").c_str());
        // Status 5 and a whole stack in every case: a closed stream neither stops the run nor
        // kills it through SIGPIPE.
        EXPECT_EQ(waitTool(startTool(args, s.out, s.err)), 5);
        bool ok = false;
        const StackImage stack = readStackFile(dir.file("out.tif"), ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(stack.pages, expected.pages);
    }
    close(devNull);
    close(closedOut);
    close(closedErr);
}

TEST(OutputSafety, TruncatedTileIsNamedAndTheRestIsExact) {
    // b ends inside its second page, as a copy still in progress does. c is
    // taller than the stack and only the rows that fall outside it are cut
    // off; d's lost third page lies past the page count. Only b is damaged.
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    const std::vector<TilePages> tiles = randomTiles(2, 6, 4, 2);
    const auto rawPages = [](const TilePages& pages) {
        std::vector<RawPage> raw;
        for (const TilePage& page : pages) {
            raw.push_back(rawGreyPage(page.width, page.height, page.samples));
        }
        return raw;
    };
    writeWholeFile(dir.file("in/a.tif"), rawTiff(rawPages(tiles[0])));
    std::string b = rawTiff(rawPages(tiles[1]));
    b.resize(b.size() - 10);  // its last row and a bit of the one before
    writeWholeFile(dir.file("in/b.tif"), b);
    const TilePages tall = {randomPage(6, 8, 77), randomPage(6, 8, 78)};
    std::string c = rawTiff(rawPages(tall));
    // 6 samples * 2 bytes * 4 rows = 48 bytes. This cuts rows 4 to 7 of c's 8-row second page, all
    // below the stack's 4 rows.
    c.resize(c.size() - 6 * 2 * 4);  // the last 4 rows of page 2
    writeWholeFile(dir.file("in/c.tif"), c);
    const TilePages deep = {randomPage(6, 4, 90), randomPage(6, 4, 91), randomPage(6, 4, 92)};
    std::vector<RawPage> d = rawPages(deep);
    // The third page's samples point past the file, but a 2-page stack never reads them.
    setTag(d[2], 273, 4, 1u << 30);
    writeWholeFile(dir.file("in/d.tif"), rawTiff(d));

    const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "4", "1", "0"});
    EXPECT_EQ(run.status, 5) << run.out << run.err;
    // With warnings left out, b alone is named, since the lost parts of c and d are never needed.
    EXPECT_EQ(withoutWarnings(run.err),
              "quiltra: " + dir.file("in/b.tif") + ": page 2: 1 rows could not be read\n");
    bool ok = false;
    const StackImage stack = readStackFile(dir.file("out.tif"), ok);
    ASSERT_TRUE(ok);
    TilePages damaged = tiles[1];
    // In a page 6 samples wide, row 3 starts at sample 3 * 6 = 18; that row and all after it are
    // expected as zeros.
    std::fill(damaged[1].samples.begin() + 18, damaged[1].samples.end(), 0);  // row 3
    // c and d are expected as written, since the parts they lost fall outside the stack.
    const StackImage expected = expectedStack({4, 1, 0}, {tiles[0], damaged, tall, deep});
    EXPECT_EQ(stack.pages, expected.pages);
}

}  // namespace

// Every message, stream and exit status of a run, shown end to end on the
// real binary; a failing run leaves an existing output file untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/raw_tiff.h"
#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

// Exact text the run prints on standard output when it gets fewer than two arguments; the test
// compares the whole of standard output against it.
const char kUsage[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";
// Written into out.tif before each failing run and read back afterwards, so any change to the file
// shows that a failed run touched existing output.
const char kOldOutput[] = "an earlier stack";

// Serialises the given pages into one TIFF byte string and writes it to the path.
void writeRaw(const std::string& path, const std::vector<RawPage>& pages) {
    writeWholeFile(path, rawTiff(pages));
}

// A 2 x 2 page holding the four samples 1 to 4, used wherever only a valid tile is needed.
RawPage greyPage() {
    return rawGreyPage(2, 2, {1, 2, 3, 4});
}

TEST(RunMessages, TooFewArgumentsPrintUsageOnly) {
    TempDir dir;
    // Runs with no arguments and with only the output name; both must exit 1, print the usage line
    // alone and leave standard error empty.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{dir.file("out.tif")}}) {
        const ToolRun run = runTool(args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kUsage);
        EXPECT_EQ(run.err, "");
    }
    // Even when the output name was given, a usage exit must not create that file.
    EXPECT_FALSE(fileExists(dir.file("out.tif")));
}

// One failing run: how to fill the input directory, which grid settings to pass, and the exact
// standard output, standard error text and exit status to expect.
struct FailureCase {
    const char* name;
    std::function<void(const TempDir&)> setUp;  // fills dir/in
    std::vector<std::string> settings;          // arguments 3..5
    // Placeholder rule: withPrefix replaces each "@" with the input directory path ending in a
    // slash, so the expected text does not depend on where the temporary directory lives.
    std::string out;                            // after the settings line; "@" = in/ prefix
    std::string err;                            // must appear on standard error
    // Exit status the run must return; the table below uses 1, 2 and 4.
    int status;
};

std::string withPrefix(std::string text, const std::string& prefix) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, prefix);
        // Moving past the inserted prefix keeps any '@' inside the prefix from being replaced
        // again.
        at += prefix.size();
    }
    return text;
}

TEST(RunMessages, FailuresPrintTheirMessageAndLeaveOutputAlone) {
    const std::vector<FailureCase> cases = {
        {"grid of zeros",
         [](const TempDir& d) { writeRaw(d.file("in/a.tif"), {greyPage()}); },
         {},
         "unsupported grid settings\n",
         "",
         1},
        {"overlap above 100",
         [](const TempDir& d) { writeRaw(d.file("in/a.tif"), {greyPage()}); },
         {"1", "1", "101"},
         "unsupported grid settings\n",
         "",
         1},
        {"negative grid size",
         [](const TempDir& d) { writeRaw(d.file("in/a.tif"), {greyPage()}); },
         {"-1", "1", "0"},
         "unsupported grid settings\n",
         "",
         1},
        {"directory named like a tile",
         [](const TempDir& d) { mkdir(d.file("in/d.tif").c_str(), 0755); },
         {"1", "1", "0"},
         "process...@d.tif\nerror on open tiff\n",
         "",
         2},
        {"FIFO named like a tile",
         [](const TempDir& d) { mkfifo(d.file("in/a.tif").c_str(), 0644); },
         {"1", "1", "0"},
         "process...@a.tif\nerror on open tiff\n",
         "",
         2},
        {"device named like a tile",
         [](const TempDir& d) { symlink("/dev/zero", d.file("in/a.tif").c_str()); },
         {"1", "1", "0"},
         "process...@a.tif\nerror on open tiff\n",
         "",
         2},
        {"missing input directory",
         [](const TempDir& d) { rmdir(d.file("in").c_str()); },
         {"1", "1", "0"},
         "error on open input directory\n",
         "",
         2},
        {"input directory that is a file",
         [](const TempDir& d) {
             // Removes the directory first so an empty regular file can take its exact path.
             rmdir(d.file("in").c_str());
             writeWholeFile(d.file("in"), "");
         },
         {},
         "error on open input directory\n",
         "",
         2},
        {"not a TIFF file",
         [](const TempDir& d) { writeWholeFile(d.file("in/a.tif"), "plain text"); },
         {"1", "1", "0"},
         "process...@a.tif\nerror on open tiff\n",
         "",
         2},
        // libtiff refuses a directory without the image dimensions as it
        // reads it, before the tag test can see it.
        {"no ImageWidth tag",
         [](const TempDir& d) {
             RawPage page = greyPage();
             dropTag(page, 256);
             writeRaw(d.file("in/a.tif"), {page});
         },
         {"1", "1", "0"},
         "process...@a.tif\nerror on open tiff\n",
         "",
         2},
        {"no ImageLength tag",
         [](const TempDir& d) {
             RawPage page = greyPage();
             dropTag(page, 257);
             writeRaw(d.file("in/a.tif"), {page});
         },
         {"1", "1", "0"},
         "process...@a.tif\nerror on open tiff\n",
         "",
         2},
        {"no BitsPerSample tag",
         [](const TempDir& d) {
             // Unlike a missing width or length, a page without BitsPerSample opens, so the tool's
             // own tag check reports it and the status is 1 rather than 2.
             RawPage page = greyPage();
             dropTag(page, 258);
             writeRaw(d.file("in/a.tif"), {page});
         },
         {"1", "1", "0"},
         "process...@a.tif\nerror in tiff tag\n",
         "",
         1},
        {"8-bit samples",
         [](const TempDir& d) {
             // Two 16-bit samples supply four bytes, enough for a 2 x 2 page read as 8-bit; the
             // tag is then rewritten as a SHORT with value 8.
             RawPage page = rawGreyPage(2, 2, {0x0102, 0x0304});
             setTag(page, 258, 3, 8);
             writeRaw(d.file("in/a.tif"), {page});
         },
         {"1", "1", "0"},
         "process...@a.tif\nunsupported BitsPerSample 8\n",
         "",
         1},
        {"three samples per pixel",
         [](const TempDir& d) {
             // A one-pixel page carrying three samples, with SamplesPerPixel set to match; the
             // expected message is spelt as the tool prints it.
             RawPage page = rawGreyPage(1, 1, {1, 2, 3});
             setTag(page, 277, 3, 3);
             writeRaw(d.file("in/a.tif"), {page});
         },
         {"1", "1", "0"},
         "process...@a.tif\nunsupported SamplePerPixel 3\n",
         "",
         1},
        {"bad second page of a later tile",
         [](const TempDir& d) {
             // The first tile and the first page of the second tile are valid, so both
             // "process..." lines appear before the second page of b.tif is refused.
             writeRaw(d.file("in/a.tif"), {greyPage(), greyPage()});
             RawPage bad = greyPage();
             setTag(bad, 258, 3, 12);
             writeRaw(d.file("in/b.tif"), {greyPage(), bad});
         },
         {"2", "1", "0"},
         "process...@a.tif\nprocess...@b.tif\nunsupported BitsPerSample 12\n",
         "",
         1},
        {"second tile cannot be opened",
         [](const TempDir& d) {
             // The second tile is an empty file, so it fails at open after the first tile was
             // processed, giving status 2.
             writeRaw(d.file("in/a.tif"), {greyPage()});
             writeWholeFile(d.file("in/b.tif"), "");
         },
         {"2", "1", "0"},
         "process...@a.tif\nprocess...@b.tif\nerror on open tiff\n",
         "",
         2},
        {"stack wider than a TIFF can say",
         [](const TempDir& d) { writeRaw(d.file("in/a.tif"), {greyPage()}); },
         {"2147483647", "1", "0"},
         "process...@a.tif\nunsupported stack size\n",
         "",
         1},
        {"page of 2^31 samples",
         [](const TempDir& d) { writeRaw(d.file("in/a.tif"), {greyPage()}); },
         {"32768", "16384", "0"},
         "process...@a.tif\nunsupported stack size\n",
         "",
         1},
        {"stack larger than any disk",
         [](const TempDir& d) {
             // 33000 pages of 46340 x 46340 samples: over 2^47 bytes, which no
             // file system here can reserve.
             std::vector<RawPage> pages(33000, rawGreyPage(1, 1, {7}));
             // The first page declares width, length and rows per strip of 46340 as LONG tags
             // while its strip holds one sample; the run fails only when the output is written,
             // with status 4.
             setTag(pages[0], 256, 4, 46340);
             setTag(pages[0], 257, 4, 46340);
             setTag(pages[0], 278, 4, 46340);
             writeRaw(d.file("in/a.tif"), pages);
         },
         {"1", "1", "0"},
         "process...@a.tif\nerror on write output\n",
         "",
         4},
    };
    // Each case runs in a fresh directory so no case can see files left by another.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The input directory exists before setUp, so a case can remove it, replace it or add
        // entries to it.
        mkdir(dir.file("in").c_str(), 0755);
        c.setUp(dir);
        // The old output is written after setUp, so a case that reshapes the directory cannot
        // disturb it.
        writeWholeFile(dir.file("out.tif"), kOldOutput);
        std::vector<std::string> args = {dir.file("out.tif"), dir.file("in")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const ToolRun run = runTool(args);
        // The run echoes its settings first; with no settings arguments it prints zeros.
        const std::string settings = c.settings.empty()
                                         ? "X=0, Y=0, overlap=0\n"
                                         : "X=" + c.settings[0] + ", Y=" + c.settings[1] +
                                               ", overlap=" + c.settings[2] + "\n";
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, settings + withPrefix(c.out, dir.file("in/")));
        // When no standard error text is required, the run must at least not report a failed
        // allocation; other standard error text is not checked.
        if (c.err.empty()) {
            EXPECT_EQ(run.err.find("memory allocation error"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        // Whatever the failure, the existing output keeps its earlier content.
        EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
    }
}

// Three outputs that cannot be written: a path inside a missing directory, a directory, and
// /dev/full, where writes fail for lack of space; each must end with status 4 after the tile was
// processed.
TEST(RunMessages, OutputThatCannotBeWrittenIsReported) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeRaw(dir.file("in/a.tif"), {greyPage()});
    const std::string outputs[] = {dir.file("missing/out.tif"), dir.file("in"), "/dev/full"};
    for (const std::string& output : outputs) {
        const ToolRun run = runTool({output, dir.file("in"), "1", "1", "0"});
        EXPECT_EQ(run.status, 4) << output;
        EXPECT_EQ(run.out, "X=1, Y=1, overlap=0\nprocess..." + dir.file("in/a.tif") +
                               "\nerror on write output\n")
            << output;
    }
    // A failed write must not create the missing parent, replace the directory named as output, or
    // remove the device.
    EXPECT_FALSE(fileExists(dir.file("missing")));
    EXPECT_TRUE(fileExists(dir.file("in/a.tif")));
    EXPECT_TRUE(fileExists("/dev/full"));
}

// An empty input directory gives status 0 and a 166-byte file, the size of a zero-page stack.
TEST(RunMessages, NoTilesStillWritesAnEmptyStack) {
    TempDir dir;
    mkdir(dir.file("empty").c_str(), 0755);
    // Whatever the settings: with nothing to place they are not looked at.
    for (const std::vector<std::string>& settings :
         {std::vector<std::string>{}, std::vector<std::string>{"0", "-4", "500"}}) {
        std::vector<std::string> args = {dir.file("out.tif"), dir.file("empty")};
        args.insert(args.end(), settings.begin(), settings.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0);
        // Settings that would fail the grid check elsewhere are only echoed, exactly as given.
        EXPECT_EQ(run.out, settings.empty() ? "X=0, Y=0, overlap=0\n" : "X=0, Y=-4, overlap=500\n");
        EXPECT_EQ(readWholeFile(dir.file("out.tif")).size(), 166u);
    }
}

TEST(RunMessages, WorkingMemoryThatCannotBeHadEndsTheRunEarly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
    // A 16384 x 16384 tile needs a band of 512 MiB; the run may have 256.
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    // The first page claims 16384 x 16384 samples; the second tile is a small valid page that the
    // run must never reach.
    std::vector<RawPage> pages(2, rawGreyPage(1, 1, {7}));
    setTag(pages[0], 256, 4, 16384);
    setTag(pages[0], 257, 4, 16384);
    setTag(pages[0], 278, 4, 16384);
    writeRaw(dir.file("in/a.tif"), pages);
    writeRaw(dir.file("in/b.tif"), {greyPage()});
    writeWholeFile(dir.file("out.tif"), kOldOutput);
    // The shell caps virtual memory at 262144 KiB (256 MiB), then execs the tool with "$0" as the
    // binary and "$@" as its arguments, so the limit and the exit status belong to the tool
    // itself.
    const ToolRun run =
        runProgram({"/bin/sh", "-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", QUILTRA_BINARY,
                    dir.file("out.tif"), dir.file("in"), "2", "1", "0"});
    // Status 3, no line for the second tile, one exact standard error line and untouched output
    // show that the run stopped right after the failed allocation.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "X=2, Y=1, overlap=0\nprocess..." + dir.file("in/a.tif") + "\n");
    EXPECT_EQ(run.err, "memory allocation error.\n");
    EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
#endif
}

TEST(RunMessages, ProgressLineOnlyOnATerminal) {
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give the run a terminal";
    }
    // A trial run of script(1) skips the test where no pseudo-terminal can be opened, rather than
    // failing it.
    if (runProgram({"/usr/bin/script", "-qec", "true", "/dev/null"}).status != 0) {
        GTEST_SKIP() << "script(1) cannot open a pseudo-terminal here (is /dev/pts mounted?)";
    }
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(2, 8, 6, 3));
    const std::string command = std::string("\"") + QUILTRA_BINARY + "\" " + dir.file("out.tif") +
                                " " + dir.file("in") + " 2 1 0";
    // On a terminal: the line is drawn, ends at the last page, and is erased.
    const ToolRun tty = runProgram({"/usr/bin/script", "-qec", command, "/dev/null"});
    EXPECT_EQ(tty.status, 0) << tty.out;
    EXPECT_NE(tty.out.find("quiltra: page 3 of 3"), std::string::npos) << tty.out;
    // The run must end by returning the carriage and erasing to end of line (ESC [ K), so no
    // progress text stays on the terminal.
    EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K");
    // Elsewhere nothing of it.
    const ToolRun piped = runTool({dir.file("out.tif"), dir.file("in"), "2", "1", "0"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out.find("page"), std::string::npos);
}

TEST(RunMessages, StackPastFourGibibytesGetsANote) {
    // 2048 pages of 1024 x 1024: past the offset bound, so only page 1 has a
    // directory. Written to /dev/null: the note is about the layout.
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    // 2048 pages of 1024 x 1024 16-bit samples make 4 GiB of pixel data, past the 32-bit offset
    // bound.
    writeRaw(dir.file("in/a.tif"), hollowPages(1024, 1024, 2048));
    const ToolRun run = runTool({"/dev/null", dir.file("in"), "1", "1", "0"});
    EXPECT_EQ(run.status, 5);  // no strip holds data
    EXPECT_NE(run.err.find("quiltra: note: the stack is larger than 4 GiB"), std::string::npos);
    EXPECT_NE(run.err.find("see all 2048 pages"), std::string::npos) << run.err.substr(0, 400);
}

// Mode 0300 gives the owner write and search but no read, so the directory cannot be listed.
TEST(RunMessages, UnlistableInputDirectoryIsAnError) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root lists directories whatever their permissions";
    }
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeWholeFile(dir.file("out.tif"), kOldOutput);
    chmod(dir.file("in").c_str(), 0300);
    const ToolRun run = runTool({dir.file("out.tif"), dir.file("in"), "1", "1", "0"});
    EXPECT_EQ(run.status, 2);
    // The settings line is printed before the directory is opened, then the failure follows.
    EXPECT_EQ(run.out, "X=1, Y=1, overlap=0\nerror on open input directory\n");
    EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
}

TEST(RunMessages, SettingsComeFromArgumentsByTheNumberRule) {
    TempDir dir;
    // " 7" gives 7 after the leading blank, "0x10" gives 0 because reading stops at the x, "12abc"
    // gives 12, and the sixth argument is ignored; the input directory holds no tiles, so the run
    // succeeds.
    const ToolRun run = runTool({dir.file("out.tif"), dir.path(), " 7", "0x10", "12abc", "extra"});
    EXPECT_EQ(run.out, "X=7, Y=0, overlap=12\n");
    EXPECT_EQ(run.status, 0);
}

TEST(RunMessages, DirectoryPrefixAndProgressLines) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeRaw(dir.file("in/a.tif"), {greyPage()});
    // An upper-case TIFF extension is taken as a tile, and the expected lines put a.tif before
    // b.TIFF.
    writeRaw(dir.file("in/b.TIFF"), {greyPage()});
    writeRaw(dir.file("in/c.tif"), {greyPage()});  // beyond the 2 x 1 grid: never opened
    const struct {
        std::string directory;
        std::string cwd;
        // Text the run must put before each tile name in its "process..." lines.
        std::string prefix;
    } cases[] = {
        {dir.file("in"), "", dir.file("in/")},
        {dir.file("in/"), "", dir.file("in/")},
        {"", dir.file("in"), ""},
        {"in", dir.path(), "in/"},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool({dir.file("out.tif"), c.directory, "2", "1", "0"}, c.cwd);
        EXPECT_EQ(run.status, 0) << c.directory;
        EXPECT_EQ(run.out, "X=2, Y=1, overlap=0\nprocess..." + c.prefix + "a.tif\nprocess..." +
                               c.prefix + "b.TIFF\n")
            << c.directory;
    }
}

}  // namespace

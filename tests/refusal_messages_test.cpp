// Beside each refusal's fixed message on standard output, one line on
// standard error says which file and page, what it is and what is accepted,
// with the OS's own words where there are some. Shown end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

// The accepted format, appended to every refusal about sample format.
constexpr char kRule[] = "tiles must be 16-bit grey, one sample per pixel";
// A hint appended only when a page has 3 samples per pixel.
constexpr char kSlices[] =
    "; 3 samples per pixel are often a stack of 3 slices written as one colour image "
    "(tifffile: photometric='minisblack' keeps them slices)";

// The smallest acceptable tile, used wherever the refusal is about something other than sample
// format.
RawPage greyPage() {
    return rawGreyPage(2, 2, {1, 2, 3, 4});
}

// A 2 x 2 page of 3 samples per pixel, as tifffile writes three slices
// without photometric='minisblack'.
RawPage threeSamplePage(uint16_t photometric, uint16_t planar) {
    // Twelve values fill 2 x 2 pixels of 3 samples each, so the data matches the tags set below.
    // (2, 1) is expected to be described as "RGB" and (1, 2) as "grey, planar".
    RawPage page = rawGreyPage(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    setTag(page, kSamplesPerPixel, kShort, 3);
    setTag(page, kPhotometric, kShort, photometric);
    setTag(page, kPlanarConfig, kShort, planar);
    return page;
}

// Replaces every '@' with `prefix`. The search resumes after the inserted text, so an '@' inside
// the prefix is never replaced again.
std::string withPrefix(std::string text, const std::string& prefix) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, prefix);
        at += prefix.size();
    }
    return text;
}

// `status` is the expected exit status. The table uses 1 for content it refuses (sample format,
// stack size, grid settings) and 2 for files or directories that cannot be opened or listed.
struct RefusalCase {
    const char* name;
    std::function<void(const TempDir&)> setUp;  // fills dir/in
    std::vector<std::string> settings;          // arguments after INPUTDIR
    std::string lastOut;                        // the fixed message, last on standard output
    std::string errLine;                        // a whole line of standard error; "@" = dir/in
    int status;
};

TEST(RefusalMessages, EachRefusalNamesTheFileAndTheReason) {
    // Returns a setUp that writes these pages as one TIFF at in/a.tif. The pages are captured by
    // value, so the lambda still holds them when it runs later.
    const auto tile = [](std::vector<RawPage> pages) {
        return [pages](const TempDir& d) { writeWholeFile(d.file("in/a.tif"), rawTiff(pages)); };
    };
    // The two 16-bit values hold four bytes, enough for four 8-bit samples once the page is
    // retagged as 8 bits.
    RawPage eightBit = rawGreyPage(2, 2, {0x0102, 0x0304});
    setTag(eightBit, kBitsPerSample, kShort, 8);
    // A 1 x 2 page whose four 16-bit words make two 32-bit samples. SampleFormat 3 is TIFF's
    // floating point.
    RawPage float32 = rawGreyPage(1, 2, {0, 0x3F80, 0, 0x4000});
    setTag(float32, kBitsPerSample, kShort, 32);
    setTag(float32, kSampleFormat, kShort, 3);
    // With the tag dropped, the tool must say "no BitsPerSample tag" rather than fall back to any
    // default.
    RawPage noBits = greyPage();
    dropTag(noBits, kBitsPerSample);
    const std::vector<RefusalCase> cases = {
        {"8-bit samples",
         tile({eightBit}),
         {"1", "1", "0"},
         "unsupported BitsPerSample 8\n",
         std::string(
             "quiltra: @/a.tif: page 1: 8-bit unsigned integer, 1 sample per pixel (grey): ") +
             kRule,
         1},
        {"32-bit float samples",
         tile({float32}),
         {"1", "1", "0"},
         "unsupported BitsPerSample 32\n",
         std::string(
             "quiltra: @/a.tif: page 1: 32-bit floating point, 1 sample per pixel (grey): ") +
             kRule,
         1},
        {"RGB",
         tile({threeSamplePage(2, 1)}),
         {"1", "1", "0"},
         "unsupported SamplePerPixel 3\n",
         std::string("quiltra: @/a.tif: page 1: 16-bit unsigned integer, 3 samples per pixel "
                     "(RGB): ") +
             kRule + kSlices,
         1},
        {"a stack of 3 slices stored planar",
         tile({threeSamplePage(1, 2)}),
         {"1", "1", "0"},
         "unsupported SamplePerPixel 3\n",
         std::string("quiltra: @/a.tif: page 1: 16-bit unsigned integer, 3 samples per pixel "
                     "(grey, planar): ") +
             kRule + kSlices,
         1},
        {"bad second page",
         tile({greyPage(), eightBit}),
         {"1", "1", "0"},
         "unsupported BitsPerSample 8\n",
         std::string(
             "quiltra: @/a.tif: page 2: 8-bit unsigned integer, 1 sample per pixel (grey): ") +
             kRule,
         1},
        {"no BitsPerSample tag",
         tile({noBits}),
         {"1", "1", "0"},
         "error in tiff tag\n",
         std::string("quiltra: @/a.tif: page 1: no BitsPerSample tag: ") + kRule,
         1},
        {"a directory",
         [](const TempDir& d) { mkdir(d.file("in/a.tif").c_str(), 0755); },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: a directory",
         2},
        {"a FIFO",
         [](const TempDir& d) { mkfifo(d.file("in/a.tif").c_str(), 0644); },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: a FIFO",
         2},
        {"a device",
         [](const TempDir& d) { symlink("/dev/zero", d.file("in/a.tif").c_str()); },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: a character device",
         2},
        {"not a TIFF file",
         [](const TempDir& d) { writeWholeFile(d.file("in/a.tif"), "plain text"); },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: not a TIFF file (no TIFF header)",
         2},
        {"an empty file",
         [](const TempDir& d) { writeWholeFile(d.file("in/a.tif"), ""); },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: an empty file, not a TIFF file",
         2},
        {"a TIFF header and nothing more",
         [](const TempDir& d) {
             // The length is given because the bytes include NULs, which would end a string built
             // from the bare literal.
             writeWholeFile(d.file("in/a.tif"), std::string("II*\0\x08\0\0\0", 8));
         },
         {"1", "1", "0"},
         "error on open tiff\n",
         "quiltra: @/a.tif: cannot be read as a tile: a TIFF header, but libtiff cannot read its "
         "first directory",
         2},
        {"missing input directory",
         [](const TempDir& d) { rmdir(d.file("in").c_str()); },
         {"1", "1", "0"},
         "error on open input directory\n",
         "quiltra: @: cannot list the input directory: No such file or directory",
         2},
        {"input directory that is a file",
         [](const TempDir& d) {
             // Replaces the input directory with an empty regular file of the same name, so
             // listing it fails with "Not a directory".
             rmdir(d.file("in").c_str());
             writeWholeFile(d.file("in"), "");
         },
         {"1", "1", "0"},
         "error on open input directory\n",
         "quiltra: @: cannot list the input directory: Not a directory",
         2},
        {"stack too large",
         tile({greyPage()}),
         {"2147483647", "1", "0"},
         "unsupported stack size\n",
         "quiltra: @/a.tif: the stack would be 2 wide, 4294967294 long, 1 page: a classic TIFF "
         "stack has at most 2147483647 samples a side and fewer than 2^31 samples a page",
         1},
        {"grid settings from the arguments",
         tile({greyPage()}),
         {"0", "1", "101"},
         "unsupported grid settings\n",
         "quiltra: command line: X_SIZE 0, OVERLAP 101: X_SIZE and Y_SIZE must be 1 or more, "
         "OVERLAP 100 or less",
         1},
        {"no description file",
         tile({greyPage()}),
         {},
         "unsupported grid settings\n",
         "quiltra: @/: no *.txt description file, so X_SIZE, Y_SIZE and OVERLAP are 0: give "
         "X_SIZE Y_SIZE OVERLAP after INPUTDIR",
         1},
        {"description file without the grid",
         [](const TempDir& d) {
             // The description file mentions an overlap but has no grid line, and no settings are
             // given on the command line, so X_SIZE and Y_SIZE stay 0.
             writeWholeFile(d.file("in/a.tif"), rawTiff({greyPage()}));
             writeWholeFile(d.file("in/notes.txt"), "Montage= Overlap 10\n");
         },
         {},
         "unsupported grid settings\n",
         "quiltra: @/notes.txt: X_SIZE 0, Y_SIZE 0: X_SIZE and Y_SIZE must be 1 or more, OVERLAP "
         "100 or less (no line such as \"Montage Positions - (12) (4 by 3)\" gives the grid)",
         1},
    };
    // Each case gets a fresh directory with an empty in/ made before setUp, which may remove or
    // replace it.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        c.setUp(dir);
        // The output path comes first, then the input directory, then the case's settings. With no
        // settings, the tool looks for a description file.
        std::vector<std::string> args = {dir.file("out.tif"), dir.file("in")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, c.status);
        ASSERT_GE(run.out.size(), c.lastOut.size());
        // Only the end of standard output is compared, because progress lines come before the
        // fixed message.
        EXPECT_EQ(run.out.substr(run.out.size() - c.lastOut.size()), c.lastOut) << run.out;
        const std::string expected = withPrefix(c.errLine, dir.file("in"));
        // Prepending "\n" to the output and wrapping the expected text in newlines matches a whole
        // line, including the first one. A longer line that merely contains the text does not
        // match.
        EXPECT_NE(("\n" + run.err).find("\n" + expected + "\n"), std::string::npos) << run.err;
        // A refused run must never leave an output file behind.
        EXPECT_FALSE(fileExists(dir.file("out.tif")));
    }
}

// Mounts a tmpfs with `mountOptions` at `mountPoint` in a mount namespace of
// its own (gone when the run ends) and stitches into it; status 77 when this
// user cannot.
ToolRun runIntoTmpfs(const std::string& mountOptions, const std::string& mountPoint,
                     const std::string& input) {
    // The shell script receives the mount point, options, binary and input as $0 to $3. Mount
    // errors are silenced and turned into 77. exec replaces the shell, so the tool's own status
    // becomes the run's status.
    return runProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                       "mount -t tmpfs -o \"$1\" tmpfs \"$0\" 2>/dev/null || exit 77; exec \"$2\" "
                       "\"$0/out.tif\" \"$3\" 1 1 0",
                       mountPoint, mountOptions, QUILTRA_BINARY, input});
}

// Three outputs fail in different ways: the parent directory is missing, the path is a directory,
// and /dev/full opens but fails every write. Each must end with status 4 and exactly one line on
// standard error.
TEST(RefusalMessages, OutputThatCannotBeWrittenSaysWhy) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeWholeFile(dir.file("in/a.tif"), rawTiff({greyPage()}));
    const struct {
        std::string output;
        std::string errLine;
    } cases[] = {
        {dir.file("missing/out.tif"), "quiltra: " + dir.file("missing/out.tif") +
                                          ": cannot write the stack: No such file or directory"},
        {dir.file("in"), "quiltra: " + dir.file("in") + ": cannot write the stack: Is a directory"},
        {"/dev/full", "quiltra: /dev/full: cannot write the stack: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const ToolRun run = runTool({c.output, dir.file("in"), "1", "1", "0"});
        EXPECT_EQ(run.status, 4);
        // Standard output must be exactly the settings echo, the progress line for the single tile
        // and the fixed message.
        EXPECT_EQ(run.out, "X=1, Y=1, overlap=0\nprocess..." + dir.file("in/a.tif") +
                               "\nerror on write output\n");
        EXPECT_EQ(run.err, c.errLine + "\n");
    }
}

TEST(RefusalMessages, NoRoomAndReadOnlyFileSystemsSayWhy) {
    // Without root and unshare(1), the test is skipped rather than failed.
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root and unshare(1)";
    }
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    mkdir(dir.file("mnt").c_str(), 0755);
    // 200 x 200 samples: a stack of 80,166 bytes, more than the 64 KiB mounted.
    writeWholeFile(dir.file("in/a.tif"),
                   rawTiff({rawGreyPage(200, 200, std::vector<uint16_t>(40000, 7))}));
    // 80,166 bytes is 78.3 KiB, which is more than the 64.0 KiB free. The read-only mount fails at
    // open instead, with the system's own text.
    const struct {
        const char* mountOptions;
        std::string errLine;
    } cases[] = {
        {"size=64k",
         "quiltra: " + dir.file("mnt/out.tif") +
             ": no room for the stack: No space left on device: it needs 78.3 KiB, the file "
             "system has 64.0 KiB free"},
        {"ro,size=64k",
         "quiltra: " + dir.file("mnt/out.tif") + ": cannot write the stack: Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mountOptions);
        const ToolRun run = runIntoTmpfs(c.mountOptions, dir.file("mnt"), dir.file("in"));
        // 77 comes only from the script's mount failure.
        if (run.status == 77) {
            GTEST_SKIP() << "this machine does not let root mount a tmpfs";
        }
        // rfind at position 0 tests whether standard error starts with "unshare: ", meaning
        // unshare failed before the tool ran.
        if (run.err.rfind("unshare: ", 0) == 0) {
            // In a chroot whose root is no mount point, say.
            GTEST_SKIP() << "no mount namespace of its own here: " << run.err;
        }
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.out, "X=1, Y=1, overlap=0\nprocess..." + dir.file("in/a.tif") +
                               "\nerror on write output\n");
        EXPECT_EQ(run.err, c.errLine + "\n");
    }
    EXPECT_FALSE(fileExists(dir.file("mnt/out.tif")));
}

}  // namespace

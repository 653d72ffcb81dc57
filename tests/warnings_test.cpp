// Warnings on likely mistakes: one line on standard error for each kind, with
// a count and the first few names; the stack and the status as without them,
// nothing of them under --quiet, and none at all on a clean montage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "run/run_warnings.h"
#include "support/raw_tiff.h"
#include "support/run_tool.h"

namespace {

// A description file for a 1 by 1 grid with no overlap; the cases whose settings must come from a
// .txt file write it into dir/in.
constexpr char kOneByOne[] = "Montage Positions - (1) (1 by 1)\nMontage= Overlap 0\n";

// One grey page with every sample 9, 2 x 2 by default; size_t{width} makes width * height a
// product of 64-bit values rather than 32-bit ones.
RawPage page(uint32_t width = 2, uint32_t height = 2) {
    return rawGreyPage(width, height, std::vector<uint16_t>(size_t{width} * height, 9));
}

// A default page with one tag added, so each case differs from a plain tile only in the field its
// warning is about, e.g. NewSubfileType 1 on a page.
RawPage tagged(uint16_t tag, uint16_t type, uint32_t value) {
    RawPage p = page();
    setTag(p, tag, type, value);
    return p;
}

// One run's inputs and the exact standard error it must give: tiles are written as TIFFs from
// their pages, files as plain text, and settings go on the command line after INPUTDIR.
struct WarningCase {
    const char* name;
    std::vector<std::pair<std::string, std::vector<RawPage>>> tiles;  // in dir/in
    std::vector<std::pair<std::string, std::string>> files;           // other files in dir/in
    std::vector<std::string> settings;                                // arguments after INPUTDIR
    std::string err;  // all of standard error; "@" = dir/in
};

// Replaces every '@' in the expected text with the input directory's path. The next search starts
// after the inserted prefix, so an '@' inside the path is never replaced again; e.g. "@/: x" with
// "/tmp/d/in" gives "/tmp/d/in/: x".
std::string withPrefix(std::string text, const std::string& prefix) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, prefix);
        at += prefix.size();
    }
    return text;
}

// Each case runs twice, once plainly and once under --quiet; the first run's stack is the
// reference, so a warning that changed the stack, the status or standard output fails the case.
TEST(Warnings, EachLikelyMistakeIsNamedOnceWithoutChangingTheRun) {
    // t1.tif to t12.tif, where byte order puts t10-t12 before t2; with settings 12 1 0 they fill
    // the 12 x 1 grid exactly, so the padding warning is the only line.
    std::vector<std::pair<std::string, std::vector<RawPage>>> twelve;
    for (int n = 1; n <= 12; ++n) {
        twelve.push_back({"t" + std::to_string(n) + ".tif", {page()}});
    }
    // Each case's settings fit its tiles, e.g. three tiles on a 3 x 1 grid, so that only the
    // warning its name gives appears; the description-file cases give two settings or none.
    const std::vector<WarningCase> cases = {
        {"numbers without zero padding",
         twelve,
         {},
         {"12", "1", "0"},
         "quiltra: warning: @/: 11 tile names numbered without zero padding, taken in byte order, "
         "not by number: t10.tif, t11.tif, t12.tif and 8 more (t12.tif before t2.tif); "
         "zero-padded numbers (t01.tif ... t12.tif) or --sort natural make the two orders "
         "agree\n"},
        {"another size or page count",
         {{"a.tif", {page()}}, {"b.tif", {page(4, 2)}}, {"c.tif", {page(), page()}}},
         {},
         {"3", "1", "0"},
         "quiltra: warning: @/: 2 tiles of another size or page count than the first (2 x 2, 1 "
         "page): b.tif (4 x 2, 1 page), c.tif (2 x 2, 2 pages)\n"},
        {"reduced-resolution pages",
         {{"a.tif",
           {page(), tagged(kNewSubfileType, kLong, 1), tagged(kNewSubfileType, kLong, 1)}}},
         {},
         {"1", "1", "0"},
         "quiltra: warning: @/: 1 tile with reduced-resolution pages (NewSubfileType 1), stitched "
         "as slices like the others: a.tif (pages 2, 3)\n"},
        {"SubIFDs",
         {{"a.tif", {tagged(kSubIfds, kLong, 8)}}},
         {},
         {"1", "1", "0"},
         "quiltra: warning: @/: 1 tile with SubIFDs (reduced-resolution or other images), which "
         "are not read: a.tif\n"},
        {"signed and floating-point samples",
         {{"a.tif", {tagged(kSampleFormat, kShort, 2)}},
          {"b.tif", {tagged(kSampleFormat, kShort, 3)}}},
         {},
         {"2", "1", "0"},
         "quiltra: warning: @/: 2 tiles with samples that are not unsigned integers, placed as "
         "unsigned 16-bit values (a signed -1 as 65535, which wins every overlap): a.tif (signed "
         "integer), b.tif (floating point)\n"},
        {"more tiles than grid cells",
         {{"a.tif", {page()}}, {"b.tif", {page()}}, {"c.tif", {page()}}},
         {},
         {"2", "1", "0"},
         "quiltra: warning: @/: 3 tiles for 2 grid cells (2 x 1): the last 1 left out: c.tif\n"},
        {"fewer tiles than grid cells",
         {{"a.tif", {page()}}},
         {},
         {"2", "2", "0"},
         "quiltra: warning: @/: 1 tile for 4 grid cells (2 x 2): the samples of 3 cells without a "
         "tile are 0\n"},
        {"two of the three settings",
         {{"a.tif", {page()}}},
         {{"montage.txt", kOneByOne}},
         {"2", "2"},
         "quiltra: warning: command line: 2 2 ignored: X_SIZE Y_SIZE OVERLAP count only all three "
         "together, so the settings come from the description file\n"},
        {"arguments after OVERLAP",
         {{"a.tif", {page()}}},
         {},
         {"1", "1", "0", "extra"},
         "quiltra: warning: command line: extra ignored: nothing follows OVERLAP\n"},
        {"several description files",
         {{"a.tif", {page()}}},
         {{"a.txt", kOneByOne}, {"b.txt", "Montage Positions - (2) (2 by 1)\n"}},
         {},
         "quiltra: warning: @/: 2 *.txt files: the settings were read from a.txt (the first by "
         "name), not from b.txt\n"},
        {"names that are not plainly tiles",
         {{"a.tif", {page()}}, {"a.tif.bak", {page()}}, {"._b.tif", {page()}}},
         {},
         {"3", "1", "0"},
         "quiltra: warning: @/: 2 entries taken as tiles though not plainly named as TIFF tiles "
         "(hidden, or not ending in .tif or .tiff): ._b.tif, a.tif.bak\n"},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The input directory must exist before its tiles are written; the stack goes to
        // dir/out.tif, beside it rather than in it.
        mkdir(dir.file("in").c_str(), 0755);
        for (const auto& [name, pages] : c.tiles) {
            writeWholeFile(dir.file("in/" + name), rawTiff(pages));
        }
        for (const auto& [name, text] : c.files) {
            writeWholeFile(dir.file("in/" + name), text);
        }
        // The tool's order: OUTPUT, INPUTDIR, then the case's settings.
        std::vector<std::string> args = {dir.file("out.tif"), dir.file("in")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 0);
        // The whole of standard error is compared, so an extra line, another count or another
        // order of names fails.
        EXPECT_EQ(run.err, withPrefix(c.err, dir.file("in")));
        const std::string stack = readWholeFile(dir.file("out.tif"));

        // --quiet: the same run without the warning.
        std::vector<std::string> quietArgs = {"--quiet"};
        quietArgs.insert(quietArgs.end(), args.begin(), args.end());
        // Emptying out.tif first makes the comparison below check a stack the quiet run wrote
        // itself.
        writeWholeFile(dir.file("out.tif"), "");
        const ToolRun quiet = runTool(quietArgs);
        EXPECT_EQ(quiet.status, run.status);
        EXPECT_EQ(quiet.out, run.out);
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(readWholeFile(dir.file("out.tif")), stack);
    }
}

TEST(Warnings, NumericOrderComparesDigitRunsAsNumbers) {
    // Digit runs compare by value (t2 before t10); equal values put the longer run of zeros first
    // (t01 before t1); other bytes compare as bytes, so "B" precedes "a"; a name precedes any
    // longer name it begins; and a name is never less than itself. The last pair holds 20-digit
    // runs, beyond any 64-bit value, which must still compare by value.
    const struct {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"t2.tif", "t10.tif", true},
        {"t10.tif", "t2.tif", false},
        {"t02.tif", "t10.tif", true},
        {"t01.tif", "t1.tif", true},
        {"t1.tif", "t01.tif", false},
        {"r1c10.tif", "r2c1.tif", true},
        {"B.tif", "a.tif", true},
        {"a.tif", "a.tiff", true},
        {"t9", "t9a", true},
        {"t9a", "t9", false},
        {"x.tif", "x.tif", false},
        {"t99999999999999999999.tif", "t100000000000000000000.tif", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numericNameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

// Montages built by the montage program must give no warning at all, with settings read from the
// description file or typed to match it.
TEST(Warnings, ACleanMontageHasNone) {
    TempDir dir;
    // The demo's montage, from its description file alone, and a smaller
    // one in another encoding with the settings typed.
    const ToolRun made = runProgram({QUILTRA_MONTAGE, dir.file("demo"), "--grid", "4", "3",
                                     "--tile", "256", "256", "--pages", "3", "--overlap", "10"});
    ASSERT_EQ(made.status, 0) << made.err;
    // No settings after INPUTDIR, so they come from the description file the montage program
    // wrote.
    const ToolRun demo = runTool({dir.file("demo.tif"), dir.file("demo")});
    EXPECT_EQ(demo.status, 0);
    EXPECT_EQ(demo.err, "");
    // LZW-compressed tiles, 40 x 24 with an overlap of 25.
    const ToolRun small =
        runProgram({QUILTRA_MONTAGE, dir.file("small"), "--grid", "3", "2", "--tile", "40", "24",
                    "--pages", "2", "--overlap", "25", "--compression", "lzw"});
    ASSERT_EQ(small.status, 0) << small.err;
    // The typed 3 2 25 match the grid and overlap the montage was made with, so none of the
    // command-line warnings apply.
    const ToolRun typed = runTool({dir.file("small.tif"), dir.file("small"), "3", "2", "25"});
    EXPECT_EQ(typed.status, 0);
    EXPECT_EQ(typed.err, "");
}

}  // namespace

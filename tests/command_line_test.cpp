// The command-line number rule, the entry-name pattern and the tile order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/name_pattern.h"
#include "run/argument_number.h"
#include "run/find_tiles.h"
#include "run/montage_description.h"
#include "support/run_tool.h"

namespace {

// The cases expect leading blanks and tabs to be skipped, one sign to be taken, and decimal digits
// to be read up to the first other character, so "0x10" gives 0 and "2.9" gives 2. Leading zeros
// do not count toward the range. A result outside 32 bits, or a text with no digit right after its
// sign, returns false.
TEST(ArgumentNumber, ReadsLeadingDecimalInThirtyTwoBits) {
    const struct {
        const char* text;
        bool assigned;
        // INT32_MIN appears as -2147483647 - 1 because the literal 2147483648 does not fit in an
        // int, so -2147483648 would not be an int constant.
        int32_t value;
    } cases[] = {
        {"  \t7", true, 7},
        {"+7", true, 7},
        {"-2", true, -2},
        {"010", true, 10},
        {"12abc", true, 12},
        {"2.9", true, 2},
        {"0x10", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"00000000000000000000042", true, 42},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {"", false, 0},
        {"- 5", false, 0},
    };
    for (const auto& c : cases) {
        // Reset for every case, so a refused text must end with value 0, not with the number left
        // by the case before.
        int32_t value = 0;
        EXPECT_EQ(readArgumentNumber(c.text, value), c.assigned) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
}

// The cases expect case to be ignored on both sides. kTilePattern accepts ".tif" anywhere in a
// name, even with nothing before it or with more after it ("c.tif.bak", ".tif").
// kDescriptionPattern only accepts names that end in ".txt".
TEST(NamePattern, MatchesLikeTheDirectorySearch) {
    const struct {
        const char* name;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"a.tif", kTilePattern, true},
        {"B.TIFF", kTilePattern, true},
        {"c.tif.bak", kTilePattern, true},
        {".hidden.tif", kTilePattern, true},
        {"x.Tif", kTilePattern, true},
        {".tif", kTilePattern, true},
        {"atif", kTilePattern, false},
        {"a.ti", kTilePattern, false},
        {"a.tf", kTilePattern, false},
        {"a.jpg", kTilePattern, false},
        {"notes.txt", kDescriptionPattern, true},
        {"NOTES.TXT", kDescriptionPattern, true},
        {"a.txt.bak", kDescriptionPattern, false},
        {"txt", kDescriptionPattern, false},
        {"a.b.txt", kDescriptionPattern, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameMatchesPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
    }
}

// The expected order compares bytes as unsigned. 'B' sorts before every lowercase letter, "t10"
// before "t2", and "x.tif" before "x_1.tif" because '.' is below '_'. The name whose first byte is
// above 0x7F sorts last. "sub.tif" is a directory yet is still listed, "a.tiff" is kept, and
// "z.txt" is dropped.
TEST(FindTiles, SortsFullPathsByUnsignedBytes) {
    TempDir dir;
    for (const char* name : {"t2.tif", "a.tiff", "x_1.tif", "B.tif", "t10.tif", "a.tif", "x.tif",
                             "\xC3\xA9.tif", "z.txt", "sub.tif"}) {
        if (std::string(name) == "sub.tif") {
            mkdir(dir.file(name).c_str(), 0755);
        } else {
            writeWholeFile(dir.file(name), "");
        }
    }
    // findTiles is given the directory with its trailing slash, and each expected path is that
    // text with the entry name appended.
    const std::string p = dir.path() + "/";
    const TileList expected = {p + "B.tif",   p + "a.tif",   p + "a.tiff",
                               p + "sub.tif", p + "t10.tif", p + "t2.tif",
                               p + "x.tif",   p + "x_1.tif", p + "\xC3\xA9.tif"};
    TileList tiles;
    EXPECT_TRUE(findTiles(p, tiles));
    EXPECT_EQ(tiles, expected);
    // A directory that is not there, or is a file, is no empty directory.
    EXPECT_FALSE(findTiles(dir.file("missing/"), tiles));
    EXPECT_FALSE(findTiles(dir.file("z.txt/"), tiles));
}

}  // namespace

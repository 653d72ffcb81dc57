// The description file as the tool sees it: each case runs the real binary on
// a directory with no tiles, where it prints its settings and writes an empty
// stack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/run_tool.h"

namespace {

using namespace std::string_literals;

using Files = std::vector<std::pair<std::string, std::string>>;

std::string settingsLine(int x, int y, int overlap) {
    return "X=" + std::to_string(x) + ", Y=" + std::to_string(y) +
           ", overlap=" + std::to_string(overlap) + "\n";
}

std::string firstLine(const std::string& out) {
    return out.substr(0, out.find('\n') + 1);
}

// Runs the tool on `dir` with `extra` arguments after the directory; the
// stack goes elsewhere so it is never taken for a tile.
std::string settingsPrinted(const TempDir& dir, const std::vector<std::string>& extra = {}) {
    const TempDir outDir;
    std::vector<std::string> args = {outDir.file("stack.tif"), dir.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return firstLine(run.out);
}

std::string utf16le(const std::string& ascii) {
    std::string wide = "\xFF\xFE";
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

struct DescriptionCase {
    const char* name;
    Files files;
    std::string settings;
};

TEST(MontageDescription, SettingsComeFromTheFirstDescriptionFile) {
    const std::string grid = "Montage Positions - (20) (5 by 4)";
    const std::string overlap = "Montage= Overlap 10";
    const DescriptionCase cases[] = {
        {"grid and overlap", {{"m.txt", grid + "\n" + overlap + "\n"}}, settingsLine(5, 4, 10)},
        {"CR LF lines", {{"m.txt", grid + "\r\n\r\n" + overlap + "\r\n"}}, settingsLine(5, 4, 10)},
        // Longer than any read buffer, so the line must survive being read in pieces.
        {"very long line",
         {{"m.txt", "Montage Positions - " + std::string(200000, 'x') + " (20) (5 by 4)\n"}},
         settingsLine(5, 4, 0)},
        {"no final newline", {{"m.txt", grid + "\n" + overlap}}, settingsLine(5, 4, 10)},
        {"upper-case name", {{"NOTES.TXT", grid + "\n"}}, settingsLine(5, 4, 0)},
        {"both markers on one line",
         {{"m.txt", "Montage Positions - (2) (3 by 2) Montage= Overlap 7\n"}},
         settingsLine(3, 2, 7)},
        {"last store wins value by value",
         {{"m.txt", grid + "\nMontage Positions - (1) (6x9)\n" + overlap +
                        "\nMontage= Overlap 3\nMontage= Overlap=8\n"}},
         settingsLine(6, 4, 3)},
        {"negative and out-of-range numbers",
         {{"m.txt",
           "Montage Positions - (20) ( -3 by 4294967297)\n"
           "Montage= Overlap 99999999999999999999\n"}},
         settingsLine(-3, 1, -1)},
        {"grid line starting with a parenthesis",
         {{"m.txt", "(1) Montage Positions - (5 by 4)\n"}},
         settingsLine(0, 0, 0)},
        {"first number directly followed by a parenthesis",
         {{"m.txt", "Montage Positions - (20(5 by 4)\n"}},
         settingsLine(0, 0, 0)},
        {"markers in other letter case",
         {{"m.txt", "montage positions - (20) (5 by 4)\nMONTAGE= Overlap 10\n"}},
         settingsLine(0, 0, 0)},
        {"capital O before Overlap",
         {{"m.txt", "Montage= Old Overlap 10\n"}},
         settingsLine(0, 0, 0)},
        {"overlap without its marker", {{"m.txt", "Overlap 12\n"}}, settingsLine(0, 0, 0)},
        // Kept as one line, the grid parse starts before the parenthesis.
        {"lone CR does not end a line",
         {{"m.txt", "Montage= Overlap 1\r(9) (5 by 4) Montage Positions - \n"}},
         settingsLine(5, 4, 1)},
        {"Ctrl-Z ends the data",
         {{"m.txt", "Montage Positions - (1) (5 by\x1A 4)\n" + overlap + "\n"}},
         settingsLine(5, 0, 0)},
        {"zero byte ends the parsed text",
         {{"m.txt", "Montage Positions - (1) (5 by\0 4)\n"s + overlap + "\0\n"s}},
         settingsLine(5, 0, 10)},
        {"UTF-16 text",
         {{"m.txt", utf16le(grid + "\r\n" + overlap + "\r\n")}},
         settingsLine(0, 0, 0)},
        // 'B' sorts before 'a' by bytes; the useless first file still wins.
        {"several description files",
         {{"a.txt", grid + "\n"}, {"B.txt", "notes\n"}},
         settingsLine(0, 0, 0)},
        {"no description file", {{"m.text", grid + "\n"}}, settingsLine(0, 0, 0)},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        for (const auto& [name, bytes] : c.files) {
            writeWholeFile(dir.file(name), bytes);
        }
        EXPECT_EQ(settingsPrinted(dir), c.settings);
    }
}

const char kGoodDescription[] = "Montage Positions - (20) (5 by 4)\nMontage= Overlap 10\n";

// Only the first entry by name is tried; when it is no regular file, the
// readable one after it must not be consulted, and nothing may block or
// read without end.
TEST(MontageDescription, FirstEntryIsNoRegularFile) {
    const struct {
        const char* name;
        int (*make)(const char* path);
    } cases[] = {
        {"directory", [](const char* path) { return mkdir(path, 0755); }},
        {"FIFO", [](const char* path) { return mkfifo(path, 0644); }},
        {"link to /dev/zero", [](const char* path) { return symlink("/dev/zero", path); }},
    };
    for (const auto& c : cases) {
        const TempDir dir;
        ASSERT_EQ(c.make(dir.file("a.txt").c_str()), 0) << c.name;
        writeWholeFile(dir.file("b.txt"), kGoodDescription);
        EXPECT_EQ(settingsPrinted(dir), settingsLine(0, 0, 0)) << c.name;
    }
}

TEST(MontageDescription, FirstEntryIsUnreadable) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their permissions";
    }
    const TempDir dir;
    writeWholeFile(dir.file("a.txt"), kGoodDescription);
    writeWholeFile(dir.file("b.txt"), kGoodDescription);
    ASSERT_EQ(chmod(dir.file("a.txt").c_str(), 0), 0);
    EXPECT_EQ(settingsPrinted(dir), settingsLine(0, 0, 0));
}

TEST(MontageDescription, OnlyAFullSetOfGridArgumentsReplacesTheFile) {
    const TempDir dir;
    writeWholeFile(dir.file("m.txt"), kGoodDescription);
    EXPECT_EQ(settingsPrinted(dir, {"7"}), settingsLine(5, 4, 10));
    EXPECT_EQ(settingsPrinted(dir, {"7", "8"}), settingsLine(5, 4, 10));
    EXPECT_EQ(settingsPrinted(dir, {"2", "3", "4"}), settingsLine(2, 3, 4));
}

}  // namespace

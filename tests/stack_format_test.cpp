// Byte layout of the output stack: golden bytes computed from the layout
// rules, the description text, the offset rule by arithmetic, and what the
// writer does when the output cannot be written.
#include "stack/stack_format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/stack_writer.h"
#include "support/run_tool.h"

namespace {

// Renders bytes as upper-case hex pairs separated by single spaces, stopping at the end of the
// string if count runs past it.
std::string hexBytes(const std::string& bytes, size_t offset, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = offset; i < offset + count && i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Writes a stack of the given size through the real layout and writer, expects kOk, and returns
// the file's bytes; empty samples are passed as a null pointer.
std::string writeStack(const TempDir& dir, const std::vector<uint16_t>& samples, int32_t width,
                       int32_t length, int32_t pages) {
    const std::string path = dir.file("stack.tif");
    EXPECT_EQ(writeStackFile(path, computeStackLayout(width, length, pages),
                             samples.empty() ? nullptr : samples.data()),
              StackWrite::kOk);
    return readWholeFile(path);
}

// Reads four bytes at offset as a little-endian 32-bit value, the last byte first.
uint32_t u32At(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return v;
}

// Sample i is 0x0101 * (i + 1) cut to 16 bits, so both of its bytes hold i + 1 while i is below
// 255, which makes any misplaced byte show.
std::vector<uint16_t> countingSamples(size_t n) {
    std::vector<uint16_t> samples(n);
    for (size_t i = 0; i < n; ++i) {
        samples[i] = static_cast<uint16_t>(0x0101 * (i + 1));
    }
    return samples;
}

TEST(StackFormat, WorkedExampleThreePagesOfFiveByFour) {
    TempDir dir;
    const std::vector<uint16_t> samples = countingSamples(3 * 4 * 5);
    const std::string file = writeStack(dir, samples, 5, 4, 3);
    // 538 = 166 bytes of header, first IFD and description, then 3 pages of 5 * 4 * 2 = 40 bytes,
    // then 2 more IFDs of 126 bytes.
    ASSERT_EQ(file.size(), 538u);

    EXPECT_EQ(hexBytes(file, 0, 8), "49 49 2A 00 08 00 00 00");
    const struct {
        size_t offset;
        const char* bytes;
    } firstIfd[] = {
        {8, "0A 00"},
        {10, "FE 00 04 00 01 00 00 00 00 00 00 00"},
        {22, "00 01 04 00 01 00 00 00 05 00 00 00"},
        {34, "01 01 04 00 01 00 00 00 04 00 00 00"},
        {46, "02 01 03 00 01 00 00 00 10 00 00 00"},
        {58, "06 01 03 00 01 00 00 00 01 00 00 00"},
        {70, "0E 01 02 00 20 00 00 00 86 00 00 00"},
        {82, "11 01 04 00 01 00 00 00 A6 00 00 00"},
        {94, "15 01 03 00 01 00 00 00 01 00 00 00"},
        {106, "16 01 03 00 01 00 00 00 04 00 00 00"},
        {118, "17 01 04 00 01 00 00 00 28 00 00 00"},
        {130, "1E 01 00 00"},
    };
    for (const auto& piece : firstIfd) {
        // A hex string of n bytes is 3n - 1 characters long, so strlen / 3 + 1 gives n, e.g. 35
        // characters give 12 bytes.
        EXPECT_EQ(hexBytes(file, piece.offset, std::strlen(piece.bytes) / 3 + 1), piece.bytes)
            << "at " << piece.offset;
    }
    // The description sits right after the first IFD at 134 and the pixel data starts at 166,
    // where the 120 sample bytes must match memory exactly.
    EXPECT_EQ(file.substr(134, 32), "ImageJ=(null)\nimages=3\nslices=3\n");
    EXPECT_EQ(std::memcmp(file.data() + 166, samples.data(), 120), 0);

    // Pages 2 and 3 repeat the first IFD but for StripOffsets and the next link.
    std::string expected2 = file.substr(8, 126);
    std::string expected3 = expected2;
    // In the copy taken from byte 8, index 82 is file byte 90, the value of the StripOffsets
    // entry, and index 122 is file byte 130, the next-IFD link; page 2's IFD sits at 286 = 166 +
    // 120 and page 3's at 412 = 286 + 126.
    expected2.replace(82 - 8 + 8, 4, std::string("\xCE\x00\x00\x00", 4));
    expected2.replace(122, 4, std::string("\x9C\x01\x00\x00", 4));
    expected3.replace(82 - 8 + 8, 4, std::string("\xF6\x00\x00\x00", 4));
    expected3.replace(122, 4, std::string(4, '\0'));
    EXPECT_EQ(file.substr(286, 126), expected2);
    EXPECT_EQ(file.substr(412, 126), expected3);
}

TEST(StackFormat, OnePageAndZeroPageFiles) {
    TempDir dir;
    const std::string one = writeStack(dir, countingSamples(20), 5, 4, 1);
    ASSERT_EQ(one.size(), 206u);
    EXPECT_EQ(u32At(one, 130), 0u) << "a single page ends the IFD chain";
    EXPECT_EQ(one.substr(134, 32), "ImageJ=(null)\nimages=1\nslices=1\n");

    // A zero-page stack still gets the header, one IFD and the description: 166 bytes with zero
    // width, length and rows per strip, a strip offset pointing at 166, and a zero byte count.
    const std::string none = writeStack(dir, {}, 0, 0, 0);
    ASSERT_EQ(none.size(), 166u);
    EXPECT_EQ(hexBytes(none, 22, 12), "00 01 04 00 01 00 00 00 00 00 00 00");
    EXPECT_EQ(hexBytes(none, 34, 12), "01 01 04 00 01 00 00 00 00 00 00 00");
    EXPECT_EQ(hexBytes(none, 82, 12), "11 01 04 00 01 00 00 00 A6 00 00 00");
    EXPECT_EQ(hexBytes(none, 106, 12), "16 01 03 00 01 00 00 00 00 00 00 00");
    EXPECT_EQ(hexBytes(none, 118, 12), "17 01 04 00 01 00 00 00 00 00 00 00");
    EXPECT_EQ(u32At(none, 130), 0u);
    EXPECT_EQ(none.substr(134), "ImageJ=(null)\nimages=0\nslices=0\n");
}

TEST(StackFormat, DescriptionLengthFollowsThePageCount) {
    const struct {
        int32_t pages;
        uint32_t dataOffset;
    } cases[] = {{0, 166}, {9, 166}, {10, 168}, {99, 168}, {100, 170}, {1000, 172}};
    for (const auto& c : cases) {
        const StackLayout layout = computeStackLayout(3, 2, c.pages);
        EXPECT_EQ(layout.dataOffset, c.dataOffset) << c.pages << " pages";
        EXPECT_EQ(layout.descriptionText.size(), c.dataOffset - 134);
    }
    TempDir dir;
    for (int32_t pages : {10, 100}) {
        const std::string file = writeStack(dir, countingSamples(6 * pages), 3, 2, pages);
        const StackLayout layout = computeStackLayout(3, 2, pages);
        // For 3 x 2 pages each page has 12 sample bytes, and every page after the first adds a
        // 126-byte IFD after the data.
        ASSERT_EQ(file.size(), layout.dataOffset + 12u * pages + 126u * (pages - 1));
        EXPECT_EQ(file.substr(134, layout.descriptionText.size()), stackDescription(pages));
        // Walk the chain: every page's strip where the layout puts it, last link 0.
        uint32_t ifd = 8;
        for (int32_t page = 1; page <= pages; ++page) {
            ASSERT_NE(ifd, 0u) << "chain ends early at page " << page;
            EXPECT_EQ(u32At(file, ifd + 2 + 6 * 12 + 8), layout.dataOffset + (page - 1) * 12u);
            ifd = u32At(file, ifd + 2 + 10 * 12);
        }
        EXPECT_EQ(ifd, 0u);
    }
}

TEST(StackFormat, OffsetRuleDropsTrailingIfdsPastTheLimit) {
    // 1024 x 1024 pages: 2047 still fit, 2048 leave only the first IFD.
    const StackLayout fits = computeStackLayout(1024, 1024, 2047);
    // 2047 pages of 2097152 bytes plus 2046 trailing IFDs of 126 bytes plus a 172-byte data offset
    // give 4293128112 bytes.
    EXPECT_TRUE(fits.allIfdsFit);
    EXPECT_EQ(fits.fileSize, 4293128112u);
    EXPECT_EQ(fits.firstNextIfd, fits.dataOffset + 2047ull * 2097152);

    const StackLayout over = computeStackLayout(1024, 1024, 2048);
    EXPECT_FALSE(over.allIfdsFit);
    // At 2048 pages the pixels alone reach 2^32 bytes, so the file is 2^32 + 172 bytes with no
    // trailing IFDs and the first IFD's link is zero.
    EXPECT_EQ(over.firstNextIfd, 0u);
    EXPECT_EQ(over.pixelBytes, 2048ull * 2097152);
    EXPECT_EQ(over.fileSize, 4294967468u);

    // The bound itself: pixels + N * 126 + D must stay at or below 0xFFFFFFFE.
    // One-sample pages and 8-digit page counts (D = 180).
    const int32_t limitPages = static_cast<int32_t>((0xFFFFFFFEull - 180) / (2 + 126));
    EXPECT_TRUE(computeStackLayout(1, 1, limitPages).allIfdsFit);
    EXPECT_FALSE(computeStackLayout(1, 1, limitPages + 1).allIfdsFit);
}

TEST(StackFormat, RowsPerStripTakesLongBeyondShortRange) {
    for (int32_t length : {65535, 65536, 100000}) {
        std::vector<uint8_t> ifd;
        appendIfd(ifd, computeStackLayout(1, length, 1), 166, 0);
        // Skips the two-byte entry count and eight 12-byte entries.
        const size_t entry = 2 + 8 * 12;  // the ninth entry
        const uint16_t type = static_cast<uint16_t>(ifd[entry + 2] | ifd[entry + 3] << 8);
        uint32_t value = 0;
        std::memcpy(&value, &ifd[entry + 8], 4);
        EXPECT_EQ(type, length > 65535 ? 4 : 3) << length;
        // A SHORT value sits in the first two bytes of the four-byte value field, so only the low
        // 16 bits are compared; the IFD stays 126 bytes either way.
        EXPECT_EQ(length > 65535 ? value : (value & 0xFFFF), static_cast<uint32_t>(length));
        EXPECT_EQ(ifd.size(), 126u);
    }
}

TEST(StackWriter, TruncatesALongerExistingFile) {
    TempDir dir;
    writeWholeFile(dir.file("stack.tif"), std::string(5000, 'x'));
    // 206 bytes is the full size of a one-page 5 x 4 stack, so none of the earlier 5000 bytes
    // remain.
    const std::string file = writeStack(dir, countingSamples(20), 5, 4, 1);
    EXPECT_EQ(file.size(), 206u);
}

TEST(StackWriter, ReportsOutputThatCannotBeWritten) {
    TempDir dir;
    const std::vector<uint16_t> samples = countingSamples(20);
    // A path in a missing directory, a directory, and /dev/full, which accepts the open but fails
    // the writes.
    const std::string cases[] = {dir.file("missing/stack.tif"), dir.path(), "/dev/full"};
    for (const std::string& path : cases) {
        EXPECT_NE(writeStackFile(path, computeStackLayout(5, 4, 1), samples.data()),
                  StackWrite::kOk)
            << path;
    }
    // The writer must not create the missing parent, and the directory given as output must still
    // be a directory.
    EXPECT_FALSE(fileExists(dir.file("missing")));
    struct stat st;
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory named as output is left alone";
}

}  // namespace

/*
 * Checks scanDirectives, which matches text against a scanf-like format and stores integers
 * through a list of int32 pointers, returning how many it stored. One test fixes how %d handles
 * signs, leading white space, trailing text and numbers beyond the 64-bit range. Another walks
 * formats with literals, blanks, %%, discarded %*d and %*[...] scansets, showing that matching
 * stops at the first directive that fails while earlier values stay stored. A last test shows that
 * a %d with no target left ends the match.
 */
#include "run/scan_directives.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Sentinel put in each target before a call, so a target still holding it was never written.
constexpr int32_t kUntouched = -777;

// Text given to "%d", whether a value must be stored, and which value.
struct NumberCase {
    const char* text;
    bool stored;
    int32_t value;
};

// Out-of-range numbers must neither crash nor clamp to int32: they keep the
// low 32 bits of the number held at the 64-bit limits.
TEST(ScanDirectives, NumbersKeepLow32BitsOfSaturated64BitValue) {
    // Examples: "2147483648" keeps the low 32 bits 0x80000000, i.e. INT32_MIN;
    // "9223372036854775808" saturates to INT64_MAX, whose low 32 bits give -1;
    // "-99999999999999999999" saturates to INT64_MIN, whose low bits give 0.
    const NumberCase cases[] = {
        {"2147483647", true, 2147483647},
        {"2147483648", true, INT32_MIN},
        {"-2147483648", true, INT32_MIN},
        {"-2147483649", true, 2147483647},
        {"4294967295", true, -1},
        {"4294967297", true, 1},
        {"-4294967296", true, 0},
        {"9223372036854775806", true, -2},
        {"9223372036854775807", true, -1},
        {"9223372036854775808", true, -1},
        {"99999999999999999999", true, -1},
        {"-9223372036854775807", true, 1},
        {"-9223372036854775808", true, 0},
        {"-99999999999999999999", true, 0},
        {"+7", true, 7},
        {"-0", true, 0},
        {"007x", true, 7},
        {" \t\n\v\f\r42", true, 42},
        {"-", false, 0},
        {"+ 5", false, 0},
        {"", false, 0},
        {"x1", false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        int32_t value = kUntouched;
        // With no digits the return is 0 and the target keeps the sentinel.
        EXPECT_EQ(scanDirectives(c.text, "%d", {&value}), c.stored ? 1 : 0);
        EXPECT_EQ(value, c.stored ? c.value : kUntouched);
    }
}

// Format, text, expected number of stored values, and the two targets afterwards.
struct DirectiveCase {
    const char* format;
    std::string_view text;
    int count;
    int32_t first;
    int32_t second;
};

TEST(ScanDirectives, StopsAtFirstFailingDirectiveKeepingEarlierValues) {
    // In "5;6" the literal comma fails after the first number is stored, so the count is 1 and the
    // second target keeps the sentinel.
    const DirectiveCase cases[] = {
        {"%d,%d", "5,6", 2, 5, 6},
        {"%d,%d", "5;6", 1, 5, kUntouched},
        {"%d,%d", "5,", 1, 5, kUntouched},
        {"%d,%d", ";5,6", 0, kUntouched, kUntouched},
        // A discarded number consumes text but no target.
        {"%*d %d", "1 2", 1, 2, kUntouched},
        {"%*d,%d", "x,2", 0, kUntouched, kUntouched},
        // A blank takes any run of white space, or none.
        {"%d x%d", "1 \t\n x2", 2, 1, 2},
        {"%d x%d", "1x2", 2, 1, 2},
        {"%d ", "3", 1, 3, kUntouched},
        // A literal skips nothing.
        {"x%d", " x1", 0, kUntouched, kUntouched},
        {"%%%d", "%5", 1, 5, kUntouched},
        // The scanset needs at least one byte and may run to the end.
        {"%*[^(](%d", "abc(9", 1, 9, kUntouched},
        {"%*[^(](%d", "a b\tc(9", 1, 9, kUntouched},
        {"%*[^(](%d", "(9", 0, kUntouched, kUntouched},
        {"%*[^(](%d", "abc", 0, kUntouched, kUntouched},
        {"%*[^(](%d", "", 0, kUntouched, kUntouched},
        {"%*[^(]%d", "x(", 0, kUntouched, kUntouched},
        {"%*[^(]", "abc", 0, kUntouched, kUntouched},
        {"%*[(]%d", "((3", 1, 3, kUntouched},
        {"%*[^]]]%d", "ab]4", 1, 4, kUntouched},
        {"%*[^ab]%d,%d", "xyz1a", 0, kUntouched, kUntouched},
        // Zero bytes inside the view are ordinary bytes.
        {"%*[^(](%d", "a\0(5"sv, 1, 5, kUntouched},
        // Malformed directives end the match.
        {"%q%d", "5", 0, kUntouched, kUntouched},
        {"%d%", "5", 1, 5, kUntouched},
        {"%*[^(", "abc", 0, kUntouched, kUntouched},
        {"%[^(]%d", "a5", 0, kUntouched, kUntouched},
    };
    for (const DirectiveCase& c : cases) {
        SCOPED_TRACE("format \""s + c.format + "\" text \"" + std::string(c.text) + "\"");
        int32_t first = kUntouched;
        int32_t second = kUntouched;
        // Both targets are always passed, so each case also shows which of them a partial match
        // left alone.
        EXPECT_EQ(scanDirectives(c.text, c.format, {&first, &second}), c.count);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

// The second %d matches text but has no target, so the count stays 1; with no targets at all
// nothing is stored and the result is 0.
TEST(ScanDirectives, NumberWithoutTargetEndsTheMatch) {
    int32_t only = kUntouched;
    EXPECT_EQ(scanDirectives("1 2", "%d %d", {&only}), 1);
    EXPECT_EQ(only, 1);
    EXPECT_EQ(scanDirectives("8", "%d", {}), 0);
}

}  // namespace

// The pixel size as the user writes it, the units each output states, the
// TIFF resolution ImageJ writes for it, and pages taken as channels.
#include "stack/pixel_size.h"

#include <gtest/gtest.h>

#include <string>

#include "stack/channel_pages.h"

namespace {

struct SizeCase {
    const char* text;
    double value;
    const char* ngffUnit;
    const char* imagejUnit;
    uint16_t resolutionUnit;
};

// Each row is parsed from scratch, and the expectations show that a bare number means micrometres
// and that case and spacing in the unit do not matter. Centimetres alone get resolution unit 3,
// and every other unit gets 1. "1000000nm" and "5e-10m" sit at the edges that
// RefusesWhatStatesNoSize crosses, so the limit applies to the number in its own unit.
TEST(PixelSize, ReadsTheNumberAndTheUnitInEverySpelling) {
    const SizeCase cases[] = {
        {"0.65um", 0.65, "micrometer", "micron", 1},
        {"0.65", 0.65, "micrometer", "micron", 1},  // micrometres unless told
        {"0.65 \xC2\xB5m", 0.65, "micrometer", "micron", 1},
        {"0.65\xCE\xBCm", 0.65, "micrometer", "micron", 1},
        {"1.5 microns", 1.5, "micrometer", "micron", 1},
        {"1.5Micrometer", 1.5, "micrometer", "micron", 1},
        {"650nm", 650, "nanometer", "nm", 1},
        {"650 NANOMETER", 650, "nanometer", "nm", 1},
        {"  2e-3 mm ", 0.002, "millimeter", "mm", 1},
        {"0.1cm", 0.1, "centimeter", "cm", 3},
        {"0.1 centimeter", 0.1, "centimeter", "cm", 3},
        {"1e-6m", 1e-6, "meter", "m", 1},
        {"3 meter", 3, "meter", "m", 1},
        {"1000000nm", 1e6, "nanometer", "nm", 1},  // the bounds of the TIFF resolution
        {"5e-10m", 5e-10, "meter", "m", 1},
    };
    for (const SizeCase& c : cases) {
        // Every row runs in the same loop, so the input text is attached to any failure to show
        // which spelling broke.
        SCOPED_TRACE(c.text);
        PixelSize size;
        std::string reason;
        // A failed parse leaves nothing to compare, and the parser's reason is streamed. Because
        // it is an ASSERT, a failure ends the whole test, not only this row.
        ASSERT_TRUE(parsePixelSize(c.text, size, reason)) << reason;
        EXPECT_DOUBLE_EQ(size.value, c.value);
        // The unit names are C strings, so EXPECT_STREQ compares their contents rather than their
        // pointers.
        EXPECT_STREQ(size.ngffUnit, c.ngffUnit);
        EXPECT_STREQ(size.imagejUnit, c.imagejUnit);
        EXPECT_EQ(size.tiffResolutionUnit, c.resolutionUnit);
    }
}

// Reasons are matched by substring, so the words around them may change. "+0.65um" falls under "no
// number", so a leading plus sign is refused. The size limits follow from the resolution: "2e6"
// gives one over 2e6 on a denominator of 1000000, which is 0.5 and truncates to 0. "1e-10" needs
// 1e10 pixels per unit, which is past 2^31 - 1 even on a denominator of 1.
TEST(PixelSize, RefusesWhatStatesNoSize) {
    const struct {
        const char* text;
        const char* reasonPart;
    } cases[] = {
        {"", "no number"},
        {"um", "no number"},
        {"+0.65um", "no number"},
        {"0.65x", "unknown unit \"x\""},
        {"0.65 furlong", "unknown unit \"furlong\""},
        {"0.65 u m", "unknown unit \"u m\""},
        {"0.65 \xC2\xB5", "unknown unit"},
        {"0", "positive"},
        {"-1um", "positive"},
        {"inf", "positive"},
        {"nan", "positive"},
        {"1e400", "positive"},
        {"2e6", "positive"},    // fewer than 1 pixel per unit: ImageJ's numerator is 0
        {"1e-10", "positive"},  // its denominator is 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PixelSize size;
        std::string reason;
        EXPECT_FALSE(parsePixelSize(c.text, size, reason));
        // The substring check also proves that a refusal always fills `reason`.
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
    }
}

// A refusal for an unknown unit must list the accepted spellings, both the short forms and the
// long ones.
TEST(PixelSize, UnknownUnitNamesTheKnownOnes) {
    PixelSize size;
    std::string reason;
    ASSERT_FALSE(parsePixelSize("1 inch", size, reason));
    for (const char* unit : {"nm", "um", "mm", "cm", "micrometer", "nanometer"}) {
        EXPECT_NE(reason.find(unit), std::string::npos) << reason;
    }
}

// What ImageJ 1.53t wrote as XResolution for these calibrations
// (setVoxelSize, then saveAs Tiff): one over the size on a denominator of
// 1000000, the denominator lowered where the numerator would pass 2^31 - 1.
TEST(PixelSize, ResolutionAsImageJWritesIt) {
    const struct {
        double size;
        uint32_t numerator;
        uint32_t denominator;
    } cases[] = {
        {0.65, 1538461, 1000000},
        {650, 1538, 1000000},
        {3.3, 303030, 1000000},
        {1234.5, 810, 1000000},
        {1.0 / 2147, 2147000000, 1000000},
        {1.0 / 2148, 2147482332, 999759},
        {1.0 / 3000, 2147481000, 715827},
        {0.0001, 2147480000, 214748},
        {0.000123, 2147479674, 264140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The function takes the size, not pixels per unit, and its result truncates. For example,
        // 650 gives 1000000 / 650 = 1538.46, stored as 1538 over 1000000. For 1/2148, 2148 *
        // 1000000 would pass 2147483647, so the denominator drops to 2147483647 / 2148 = 999759.
        // The numerator is then 2148 * 999759 = 2147482332.
        const TiffRational rational = imagejResolution(c.size);
        EXPECT_EQ(rational.numerator, c.numerator);
        EXPECT_EQ(rational.denominator, c.denominator);
    }
}

// Pages split into channels only when the channel count is positive and divides the page count.
// `reason` is empty exactly when the pages are accepted, and the checks below test both
// directions.
TEST(ChannelPages, PagesMustMakeWholeZSteps) {
    const struct {
        int64_t pages;
        int64_t channels;
        bool ok;
    } cases[] = {
        {6, 1, true},  {6, 2, true},  {6, 3, true},  {6, 6, true},  {1, 1, true},
        {7, 2, false}, {6, 4, false}, {3, 6, false}, {6, 0, false}, {6, -2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages, " + std::to_string(c.channels));
        std::string reason;
        EXPECT_EQ(checkChannelPages(c.pages, c.channels, reason), c.ok);
        EXPECT_EQ(reason.empty(), c.ok) << reason;
    }
    std::string reason;
    // The exact wording of one refusal is pinned, so that this message cannot drift.
    checkChannelPages(7, 2, reason);
    EXPECT_EQ(reason, "the stack's 7 pages do not divide into 2 channels");
}

// Page p goes to channel p % channels and to z p / channels. For example, page 7 with 3 channels
// gives channel 1, z 2, so all channels of one z are consecutive pages.
TEST(ChannelPages, ChannelsAreInterleavedPerZ) {
    EXPECT_EQ(channelPlaneOf(0, 3).channel, 0);
    EXPECT_EQ(channelPlaneOf(0, 3).z, 0);
    EXPECT_EQ(channelPlaneOf(2, 3).channel, 2);
    EXPECT_EQ(channelPlaneOf(2, 3).z, 0);
    EXPECT_EQ(channelPlaneOf(7, 3).channel, 1);
    EXPECT_EQ(channelPlaneOf(7, 3).z, 2);
}

}  // namespace

// Natural order: digit runs by value, the tie-breaks, that the order is a
// total order std::sort may rely on, and the byte-order comparison.
#include "run/natural_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(NaturalOrder, PairsInOrder) {
    // Each first name comes strictly before the second.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"t2.tif", "t10.tif"},
        {"t9.tif", "t10.tif"},
        {"tile_2_3.tif", "tile_2_10.tif"},
        {"tile_2_10.tif", "tile_10_1.tif"},
        {"v1.9.tif", "v1.10.tif"},
        {"a99999999999999999999999.tif", "a100000000000000000000000.tif"},  // past 64 bits
        {"a0.tif", "a1.tif"},
        {"t1.tif", "t01.tif"},  // equal values: fewer leading zeros first
        {"t01.tif", "t001.tif"},
        {"t0.tif", "t00.tif"},
        {"t1_01.tif", "t01_1.tif"},  // the first run whose zeros differ decides
        {"t01.tif", "t2.tif"},       // the value before the zeros
        {"t.tif", "t1.tif"},         // '.' is below any digit, as in byte order
        {"t1.tif", "t_1.tif"},       // '_' is above
        {"B.tif", "a.tif"},          // case as in byte order
        {"t2.tif", "t2.tiff"},       // a name that ends first
        {"", "a"},
        {"z.tif", "\xc3\xa9.tif"},  // bytes as unsigned
        {"x\0"
         "1"s,
         "x\0"
         "2"s},  // zero bytes are bytes like any other
        {"12", "012"},
        {"0", "00"},
    };
    for (const auto& [before, after] : pairs) {
        EXPECT_TRUE(naturalLess(before, after)) << before << " < " << after;
        EXPECT_FALSE(naturalLess(after, before)) << after << " !< " << before;
    }
    EXPECT_FALSE(naturalLess("t10.tif", "t10.tif"));
}

// std::sort needs a strict weak order; a comparator that is not one is
// undefined behaviour. Every pair and triple of tricky names.
TEST(NaturalOrder, IsATotalOrder) {
    const std::vector<std::string> names = {
        "",
        "0",
        "00",
        "000",
        "01",
        "1",
        "001",
        "10",
        "010",
        "9",
        "a",
        "A",
        "a0",
        "a00",
        "a01",
        "a1",
        "a1b",
        "a01b",
        "a1b1",
        "a1b01",
        "a01b1",
        "a10",
        "a9",
        "a.",
        "a_",
        "a/1",
        "1a",
        "01a",
        "a1.5",
        "a1.05",
        "a01.5",
        "\xff",
        "9\xff",
        "99999999999999999999",
        "100000000000000000000",
        "0100000000000000000000",
    };
    for (const std::string& a : names) {
        EXPECT_FALSE(naturalLess(a, a)) << a;
        for (const std::string& b : names) {
            if (a != b) {
                EXPECT_NE(naturalLess(a, b), naturalLess(b, a)) << a << " vs " << b;
            }
            for (const std::string& c : names) {
                if (naturalLess(a, b) && naturalLess(b, c)) {
                    EXPECT_TRUE(naturalLess(a, c)) << a << " < " << b << " < " << c;
                }
            }
        }
    }
}

TEST(NaturalOrder, SortsTiles) {
    const TileList listed = {"d/t10.tif", "d/t2.tif", "d/t1.tif",
                             "d/t01.tif", "d/T3.tif", "d/t2.tiff"};
    TileList natural = listed;
    sortTiles(natural, NameOrder::kNatural);
    EXPECT_EQ(natural, (TileList{"d/T3.tif", "d/t1.tif", "d/t01.tif", "d/t2.tif", "d/t2.tiff",
                                 "d/t10.tif"}));
    TileList bytes = listed;
    sortTiles(bytes, NameOrder::kBytes);
    EXPECT_EQ(bytes, (TileList{"d/T3.tif", "d/t01.tif", "d/t1.tif", "d/t10.tif", "d/t2.tif",
                               "d/t2.tiff"}));
}

TEST(NaturalOrder, TellsWhenTheOrdersDiffer) {
    const struct {
        TileList tiles;
        bool differs;
        std::string firstInBytes, firstInNatural;
    } cases[] = {
        {{}, false, "", ""},
        {{"d/t1.tif"}, false, "", ""},
        {{"d/t3.tif", "d/t1.tif", "d/t2.tif"}, false, "", ""},
        {{"d/t08.tif", "d/t09.tif", "d/t10.tif"}, false, "", ""},  // zero-padded
        {{"d/b.tif", "d/A.tif", "d/a.tif"}, false, "", ""},
        {{"d/t1.tif", "d/t10.tif", "d/t2.tif"}, true, "d/t10.tif", "d/t2.tif"},
        {{"d/t2.tif", "d/t1.tif", "d/t10.tif", "d/t11.tif"}, true, "d/t11.tif", "d/t2.tif"},
        {{"d/t1.tif", "d/t01.tif"}, true, "d/t01.tif", "d/t1.tif"},
    };
    for (const auto& c : cases) {
        const OrderDifference difference = compareNameOrders(c.tiles);
        const std::string shown = c.tiles.empty() ? "(none)" : c.tiles.front();
        EXPECT_EQ(difference.differs, c.differs) << shown;
        EXPECT_EQ(difference.firstInBytes, c.firstInBytes) << shown;
        EXPECT_EQ(difference.firstInNatural, c.firstInNatural) << shown;
    }
}

TEST(NaturalOrder, OptionValues) {
    NameOrder order = NameOrder::kBytes;
    EXPECT_TRUE(parseNameOrder("natural", order));
    EXPECT_EQ(order, NameOrder::kNatural);
    EXPECT_TRUE(parseNameOrder("bytes", order));
    EXPECT_EQ(order, NameOrder::kBytes);
    for (const char* bad : {"", "Natural", "byte", "version", "natural "}) {
        order = NameOrder::kNatural;
        EXPECT_FALSE(parseNameOrder(bad, order)) << bad;
        EXPECT_EQ(order, NameOrder::kNatural) << bad;
    }
}

}  // namespace

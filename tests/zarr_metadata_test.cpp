// The OME-Zarr layout and its JSON: level shapes and chunk names by
// arithmetic, the documents parsed back and checked field by field, and the
// marker that lets a later run replace an earlier output.
#include "stack/zarr_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "stack/zarr_layout.h"

using nlohmann::json;

namespace {

// A layout whose sizes divide unevenly by its chunks at every level: 1000 x 333 in chunks of 128
// rows by 256 columns, six pages, three levels. Every test starts from it and changes a few
// fields.
ZarrLayout smallLayout() {
    ZarrLayout layout;
    layout.width = 1000;
    layout.height = 333;
    layout.pages = 6;
    layout.chunkRows = 128;
    layout.chunkColumns = 256;
    layout.levels = 3;
    return layout;
}

// A PixelSize made through parsePixelSize from text such as "0.650000um" (std::to_string gives six
// decimals), failing the calling test if it is refused.
PixelSize micrometres(double value) {
    PixelSize size;
    std::string reason;
    EXPECT_TRUE(parsePixelSize(std::to_string(value) + "um", size, reason));
    return size;
}

// Width and height halve rounding up, 333 to 167 to 84 to 42, and chunk counts are rounded-up
// quotients: 333 / 128 gives 3 chunk rows and 1000 / 256 gives 4 chunk columns at level 0.
TEST(ZarrLayout, LevelsHalveRoundingUp) {
    const ZarrLayout layout = smallLayout();
    const struct {
        int32_t level;
        int64_t width, height, chunkRows, chunkColumns;
    } cases[] = {
        {0, 1000, 333, 3, 4},
        {1, 500, 167, 2, 2},
        {2, 250, 84, 1, 1},
        {3, 125, 42, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const ZarrLevel shape = zarrLevel(layout, c.level);
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.height, c.height);
        EXPECT_EQ(shape.chunkRowCount, c.chunkRows);
        EXPECT_EQ(shape.chunkColumnCount, c.chunkColumns);
    }
    // Levels are counted down to 1 x 1 inclusive: 1024 halves ten times to 1, giving 11 levels,
    // and 1025 needs one more halving, giving 12.
    EXPECT_EQ(zarrLevelLimit(1, 1), 1);
    EXPECT_EQ(zarrLevelLimit(2, 1), 2);
    EXPECT_EQ(zarrLevelLimit(5, 3), 4);  // 5x3, 3x2, 2x1, 1x1
    EXPECT_EQ(zarrLevelLimit(1024, 1), 11);
    EXPECT_EQ(zarrLevelLimit(1025, 7), 12);
}

// A key is level, page, chunk row, chunk column. With channels the page splits into channel then
// z: page 5 of 3 channels is z 1, channel 2, so "2/2/1/0/1"; page 3 is z 1, channel 0.
TEST(ZarrLayout, ChunkKeysNestWithSlashes) {
    ZarrLayout layout = smallLayout();
    EXPECT_EQ(zarrChunkKey(layout, 0, 5, 2, 3), "0/5/2/3");
    // The key without its column: the directory holding one chunk row's files.
    EXPECT_EQ(zarrChunkRowDirectory(layout, 1, 4, 1), "1/4/1");
    layout.channels = 3;  // page 5 is channel 2 of z 1
    EXPECT_EQ(zarrChunkKey(layout, 2, 5, 0, 1), "2/2/1/0/1");
    EXPECT_EQ(zarrChunkKey(layout, 0, 3, 2, 0), "0/0/1/2/0");
}

// Each case changes one field of a layout that passes, and the reason must contain its phrase, so
// a refusal for another cause still fails the case.
TEST(ZarrLayout, RefusesWhatCannotBeWritten) {
    const struct {
        const char* name;
        void (*change)(ZarrLayout&);
        const char* reasonPart;
    } cases[] = {
        {"no rows", [](ZarrLayout& l) { l.height = 0; }, "empty"},
        {"no pages", [](ZarrLayout& l) { l.pages = 0; }, "empty"},
        {"channels not dividing", [](ZarrLayout& l) { l.channels = 4; }, "do not divide"},
        {"negative channels", [](ZarrLayout& l) { l.channels = -1; }, "at least 1"},
        {"empty chunk", [](ZarrLayout& l) { l.chunkColumns = 0; }, "a chunk"},
        {"chunk too large", [](ZarrLayout& l) { l.chunkRows = l.chunkColumns = 1 << 15; },
         "a chunk"},
        {"no levels", [](ZarrLayout& l) { l.levels = 0; }, "from 1 to 11 levels"},
        {"past 1 x 1", [](ZarrLayout& l) { l.levels = 12; }, "from 1 to 11 levels"},
        {"zstd level 0",
         [](ZarrLayout& l) {
             l.compression = ZarrCompression::kZstd;
             l.zstdLevel = 0;
         },
         "zstd level"},
        {"zstd level 23",
         [](ZarrLayout& l) {
             l.compression = ZarrCompression::kZstd;
             l.zstdLevel = 23;
         },
         "zstd level"},
    };
    std::string reason;
    // The unchanged layout must pass first, or the refusals below would show nothing.
    ASSERT_TRUE(checkZarrLayout(smallLayout(), reason)) << reason;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZarrLayout layout = smallLayout();
        c.change(layout);
        // Cleared so that each case's phrase is looked for only in its own reason.
        reason.clear();
        EXPECT_FALSE(checkZarrLayout(layout, reason));
        EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
    }
    // The edges still allowed: 11 levels, exactly what 1000 columns need to reach 1 x 1, and 3
    // channels, which divide the 6 pages.
    ZarrLayout largest = smallLayout();
    largest.levels = 11;
    largest.channels = 3;
    EXPECT_TRUE(checkZarrLayout(largest, reason)) << reason;
}

TEST(ZarrLayout, BufferBytesCountTheGatheredChunkRowsAndTheWriteThreads) {
    ZarrLayout layout = smallLayout();
    layout.levels = 2;
    // Level 0 (1000 wide, 4 chunks across) goes straight to its files; level
    // 1 (500 wide) is gathered: a chunk row of 128 x 500 per open page and
    // one in flight; each open page's waiting row and the halved row of 500;
    // a padding row of 256.
    const uint64_t chunkRow = 128 * 500 * 2;
    const uint64_t padding = 256 * 2;
    // With one open page: 2 chunk rows of 128 x 500 at 2 bytes (256000), 2 rows of 500 samples
    // (2000) and 512 of padding, 258512 in all; four open pages give 645512.
    EXPECT_EQ(zarrBufferBytes(layout, 1, 2), (1 + 1) * chunkRow + 2 * 500 * 2 + padding);
    EXPECT_EQ(zarrBufferBytes(layout, 4, 2), (4 + 1) * chunkRow + 5 * 500 * 2 + padding);
    // Eight threads instead of two change nothing while no level is compressed.
    EXPECT_EQ(zarrBufferBytes(layout, 4, 8), (4 + 1) * chunkRow + 5 * 500 * 2 + padding);
    // Three threads are given as asked, and 64 are held to 8 for this layout.
    EXPECT_EQ(zarrWriteThreads(layout, 3), 3);
    EXPECT_EQ(zarrWriteThreads(layout, 64), 8);

    // One uncompressed level: nothing is gathered, there are no threads.
    layout.levels = 1;
    // With one uncompressed level only the 512-byte padding row remains, whatever the number of
    // open pages.
    EXPECT_EQ(zarrWriteThreads(layout, 4), 0);
    EXPECT_EQ(zarrBufferBytes(layout, 6, 0), padding);

    // zstd gathers level 0 (4 chunks across: 1 + ceil(threads / 4) chunk
    // rows in flight), and every thread has its chunk, its compressed copy
    // and its compressor.
    layout.compression = ZarrCompression::kZstd;
    // With zstd even a single level gets a write thread.
    EXPECT_EQ(zarrWriteThreads(layout, 1), 1);
    const uint64_t levelZero = 128 * 1000 * 2;
    const uint64_t oneThread = zarrBufferBytes(layout, 3, 1);
    const uint64_t fourThreads = zarrBufferBytes(layout, 3, 4);
    // Four threads need 1 + ceil(4 / 4) = 2 chunk rows in flight, as one thread does, so the
    // difference between the two is three threads' share alone and must divide by 3 exactly.
    const uint64_t perThread = (fourThreads - oneThread) / 3;
    EXPECT_EQ(fourThreads - oneThread, 3 * perThread);
    // Each thread's share exceeds a 128 x 256 chunk and its compressed copy of that size, 131072
    // bytes.
    EXPECT_GT(perThread, 2 * uint64_t{128 * 256 * 2});
    // One thread: 3 open pages plus 2 rows in flight of 128 x 1000 at 2 bytes; five threads need 1
    // + ceil(5 / 4) = 3 rows in flight.
    EXPECT_EQ(oneThread, (3 + 2) * levelZero + padding + perThread);
    EXPECT_EQ(zarrBufferBytes(layout, 3, 5), (3 + 3) * levelZero + padding + 5 * perThread);
}

// Equality compares the whole object, so any key besides zarr_format fails.
TEST(ZarrMetadata, GroupIsZarrV2) {
    const json group = json::parse(zarrGroupJson());
    EXPECT_EQ(group, json({{"zarr_format", 2}}));
}

TEST(ZarrMetadata, ArraysDescribeEachLevel) {
    ZarrLayout layout = smallLayout();
    const json level0 = json::parse(zarrArrayJson(layout, 0));
    EXPECT_EQ(level0["zarr_format"], 2);
    // Pages, rows, columns, with one page per chunk; "<u2" is little-endian unsigned 16-bit, and
    // the compressor is null when nothing is compressed.
    EXPECT_EQ(level0["shape"], json({6, 333, 1000}));
    EXPECT_EQ(level0["chunks"], json({1, 128, 256}));
    EXPECT_EQ(level0["dtype"], "<u2");
    EXPECT_EQ(level0["order"], "C");
    EXPECT_EQ(level0["fill_value"], 0);
    EXPECT_TRUE(level0["compressor"].is_null());
    EXPECT_TRUE(level0["filters"].is_null());
    EXPECT_EQ(level0["dimension_separator"], "/");

    layout.channels = 2;
    layout.compression = ZarrCompression::kZstd;
    layout.zstdLevel = 7;
    const json level2 = json::parse(zarrArrayJson(layout, 2));
    // Two channels turn 6 pages into 2 x 3, channel first; the chunks keep 128 x 256 though level
    // 2 is only 84 rows high.
    EXPECT_EQ(level2["shape"], json({2, 3, 84, 250}));
    EXPECT_EQ(level2["chunks"], json({1, 1, 128, 256}));
    EXPECT_EQ(level2["compressor"], json({{"id", "zstd"}, {"level", 7}}));
}

// Names in axis order, so the comparison checks the order as well.
std::vector<std::string> axisNames(const json& axes) {
    std::vector<std::string> names;
    for (const json& axis : axes) {
        names.push_back(axis["name"]);
    }
    return names;
}

// Expects exactly one transformation, a scale, and returns its vector even when those expectations
// fail, so the caller's comparison still runs.
json scaleOf(const json& dataset) {
    EXPECT_EQ(dataset["coordinateTransformations"].size(), 1u);
    EXPECT_EQ(dataset["coordinateTransformations"][0]["type"], "scale");
    return dataset["coordinateTransformations"][0]["scale"];
}

// Without calibration no axis has a unit, z keeps a scale of 1, and y and x scale by 2^level:
// level 2 gives {1, 4, 4}.
TEST(ZarrMetadata, MultiscalesWithoutCalibration) {
    const json attributes = json::parse(zarrAttributesJson(smallLayout()));
    ASSERT_EQ(attributes["multiscales"].size(), 1u);
    const json& multiscale = attributes["multiscales"][0];
    EXPECT_EQ(multiscale["version"], "0.4");
    EXPECT_EQ(axisNames(multiscale["axes"]), (std::vector<std::string>{"z", "y", "x"}));
    for (const json& axis : multiscale["axes"]) {
        EXPECT_EQ(axis["type"], "space");
        EXPECT_FALSE(axis.contains("unit"));
    }
    ASSERT_EQ(multiscale["datasets"].size(), 3u);
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        const json& dataset = multiscale["datasets"][level];
        EXPECT_EQ(dataset["path"], std::to_string(level));
        const double factor = 1 << level;
        EXPECT_EQ(scaleOf(dataset), json({1.0, factor, factor}));
    }
    // An object under "quiltra" is what hasQuiltraMarker requires; a string or null there is
    // refused.
    EXPECT_TRUE(attributes["quiltra"].is_object());
    EXPECT_EQ(attributes["quiltra"]["version"], QUILTRA_VERSION);
}

// The channel axis has type "channel" and no unit, and the three spatial axes are in micrometres.
TEST(ZarrMetadata, MultiscalesWithChannelsPixelSizeAndZStep) {
    ZarrLayout layout = smallLayout();
    layout.channels = 3;
    layout.pixelSize = micrometres(0.65);
    PixelSize step;
    std::string reason;
    ASSERT_TRUE(parsePixelSize("2.5 um", step, reason));
    layout.zStep = step;
    const json multiscale = json::parse(zarrAttributesJson(layout))["multiscales"][0];
    const json& axes = multiscale["axes"];
    EXPECT_EQ(axisNames(axes), (std::vector<std::string>{"c", "z", "y", "x"}));
    EXPECT_EQ(axes[0]["type"], "channel");
    EXPECT_FALSE(axes[0].contains("unit"));
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(axes[i]["type"], "space");
        EXPECT_EQ(axes[i]["unit"], "micrometer");
    }
    // The channel keeps 1, z keeps its 2.5 step at every level, and y and x scale by level: 0.65
    // at level 0, 0.65 x 4 = 2.6 at level 2.
    EXPECT_EQ(scaleOf(multiscale["datasets"][0]), json({1.0, 2.5, 0.65, 0.65}));
    EXPECT_EQ(scaleOf(multiscale["datasets"][2]), json({1.0, 2.5, 2.6, 2.6}));

    // A pixel size alone says nothing of z: its scale stays 1, with no unit.
    layout.zStep.reset();
    const json plain = json::parse(zarrAttributesJson(layout))["multiscales"][0];
    EXPECT_FALSE(plain["axes"][1].contains("unit"));
    // At level 1, y and x are 0.65 x 2 = 1.3.
    EXPECT_EQ(scaleOf(plain["datasets"][1]), json({1.0, 1.0, 1.3, 1.3}));
}

TEST(ZarrMetadata, MarkerTellsAnEarlierOutput) {
    EXPECT_TRUE(hasQuiltraMarker(zarrAttributesJson(smallLayout())));
    // Refused: empty text, JSON that breaks off, a top level that is no object or lacks "quiltra",
    // the name only as a value inside multiscales, a non-object value, and leading bytes that are
    // not JSON.
    const char* others[] = {
        "",
        "{",
        "[]",
        "{}",
        R"({"multiscales": [{"name": "quiltra"}]})",
        R"({"quiltra": "yes"})",
        R"({"quiltra": null})",
        "\xff\xfe{}",
    };
    for (const char* text : others) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(hasQuiltraMarker(text));
    }
    // Any object qualifies, even an empty one.
    EXPECT_TRUE(hasQuiltraMarker(R"({"quiltra": {}})"));
}

}  // namespace

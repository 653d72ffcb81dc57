// --format, --pixel-size and --channels end to end: the same stitched
// samples in the classic stack, the BigTIFF stack and the OME-Zarr store;
// what the TIFF formats state of pixel size and channels; the pixel size
// read from a tile; and the values and outputs that are refused with
// nothing changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cstring>

#include "support/run_tool.h"
#include "support/stack_check.h"

namespace {

// Written into the output before runs that must be refused; finding these bytes unchanged
// afterwards shows that nothing was written.
constexpr char kOldOutput[] = "an earlier stack";

// Reads `count` bytes starting at `at` as an unsigned little-endian number, shifting byte i left
// by 8 * i; for example, the bytes 0x2B 0x00 give 43. bytes.at throws std::out_of_range past the
// end, which fails the test rather than reading beyond the string.
uint64_t little(const std::string& bytes, size_t at, size_t count) {
    uint64_t v = 0;
    for (size_t i = 0; i < count; ++i) {
        v |= uint64_t(uint8_t(bytes.at(at + i))) << (8 * i);
    }
    return v;
}

// A 3 x 2 grid of 3-page tiles with 20 percent overlap, and the stack they make.
struct Montage {
    // Members are initialised in declaration order, so grid and tiles must stay declared before
    // expected, which is built from both.
    GridSettings grid{3, 2, 20};
    // Six tiles, one for each cell of the 3 x 2 grid.
    std::vector<TilePages> tiles = randomTiles(6, 20, 15, 3, 7);
    StackImage expected = expectedStack(grid, tiles);
};

// Appends the positional arguments after the options: the output in `dir`, the input directory
// "in", and the grid 3 2 20, which matches Montage's grid. The options are taken by value, so the
// caller's vector is left as it was.
std::vector<std::string> withArgs(std::vector<std::string> options, const TempDir& dir,
                                  const std::string& output) {
    options.insert(options.end(), {dir.file(output), dir.file("in"), "3", "2", "20"});
    return options;
}

TEST(OutputFormats, EveryFormatHoldsTheSameSamples) {
    TempDir dir;
    const Montage montage;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), montage.tiles);
    // A chunk as large as a whole plane makes each plane exactly one chunk, which is why the loop
    // below reads only chunk 0/0 of each page.
    const std::string chunk =
        std::to_string(montage.expected.length) + "x" + std::to_string(montage.expected.width);
    // Four runs into the same directory, each to its own output name, all from the same tiles.
    for (const auto& [options, output] :
         {std::pair{std::vector<std::string>{}, "plain.tif"},
          std::pair{std::vector<std::string>{"--format", "imagej"}, "imagej.tif"},
          std::pair{std::vector<std::string>{"--format", "bigtiff"}, "big.tif"},
          std::pair{std::vector<std::string>{"--format", "ome-zarr", "--chunk", chunk},
                    "s.zarr"}}) {
        const ToolRun run = runTool(withArgs(options, dir, output));
        ASSERT_EQ(run.status, 0) << output << run.err;
        EXPECT_EQ(run.err, "") << output;
    }
    // --format imagej is the default, byte for byte.
    EXPECT_EQ(readWholeFile(dir.file("imagej.tif")), readWholeFile(dir.file("plain.tif")));

    bool ok = false;
    const StackImage big = readStackFile(dir.file("big.tif"), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(big.pages, montage.expected.pages);
    // Both images and slices equal the page count, because no channels are given.
    EXPECT_EQ(big.description, "ImageJ=(null)\nimages=3\nslices=3\n");
    // Little-endian BigTIFF: version 43, 8-byte offsets, the first IFD at 16
    // with ten 20-byte entries, and every page with its directory.
    const std::string bytes = readWholeFile(dir.file("big.tif"));
    EXPECT_EQ(bytes.substr(0, 2), "II");
    EXPECT_EQ(little(bytes, 2, 2), 43u);
    EXPECT_EQ(little(bytes, 4, 2), 8u);
    EXPECT_EQ(little(bytes, 6, 2), 0u);
    // The 8-byte offset of the first directory, which follows the 16-byte BigTIFF header.
    EXPECT_EQ(little(bytes, 8, 8), 16u);
    EXPECT_EQ(little(bytes, 16, 8), 10u);
    // The next-directory offset sits after the 8-byte entry count and the ten 20-byte entries;
    // each directory takes 8 + 200 + 8 = 216 bytes.
    const uint64_t second = little(bytes, 16 + 8 + 10 * 20, 8);
    // With 3 pages, the second directory lies 2 * 216 = 432 bytes before the end of the file, so
    // the last two directories come after all the samples.
    EXPECT_EQ(second, bytes.size() - 2 * (8 + 10 * 20 + 8));

    // One chunk per plane, uncompressed little-endian samples.
    for (size_t page = 0; page < montage.expected.pages.size(); ++page) {
        const std::string chunkFile =
            readWholeFile(dir.file("s.zarr/0/" + std::to_string(page) + "/0/0"));
        // Two bytes per sample, so the chunk holds half as many samples as it has bytes.
        std::vector<uint16_t> samples(chunkFile.size() / 2);
        std::memcpy(samples.data(), chunkFile.data(), samples.size() * 2);
        EXPECT_EQ(samples, montage.expected.pages[page]) << "page " << page;
    }
}

// Tags of page `page` of a TIFF file through libtiff.
struct TiffTags {
    // Fields stay at their initial values when the file does not have the tag; the cases below
    // compare against 0 for a stack without a pixel size.
    std::string description;
    float xResolution = 0;
    float yResolution = 0;
    uint16_t resolutionUnit = 0;
    int pages = 0;
};

// Reads the description and resolution tags of the first directory, then counts pages by stepping
// TIFFReadDirectory until it returns 0. The do-while counts the first directory before any step.
// If the file cannot be opened, it records a test failure and returns all zeros.
TiffTags readTags(const std::string& path) {
    TiffTags tags;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        ADD_FAILURE() << path;
        return tags;
    }
    char* text = nullptr;
    // TIFFGetField returns 1 only when the tag is present. The string points into libtiff's
    // storage, so it is copied before TIFFClose.
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1) {
        tags.description = text;
    }
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &tags.xResolution);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &tags.yResolution);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &tags.resolutionUnit);
    do {
        ++tags.pages;
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return tags;
}

TEST(OutputFormats, TiffFormatsStatePixelSizeAndChannels) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(6, 20, 15, 6, 3));
    struct Case {
        std::vector<std::string> options;
        std::string description;
        float resolution;  // pixels per unit; 0: no resolution tags
        uint16_t unit;
    };
    // 0.65 um per pixel is 1 / 0.65 ≈ 1.538461 pixels per unit, with libtiff's unit 1 (none) and
    // the unit named in the description instead. Six pages in 3 channels give slices=2. 0.5 cm per
    // pixel gives 2 pixels per centimetre, which is unit 3.
    const Case cases[] = {
        {{"--pixel-size", "0.65um"},
         "ImageJ=(null)\nimages=6\nslices=6\nunit=micron\n",
         1.538461f,
         1},
        {{"--channels", "3"},
         "ImageJ=(null)\nimages=6\nchannels=3\nslices=2\nhyperstack=true\n",
         0,
         0},
        {{"--channels", "2", "--pixel-size", "0.5 cm"},
         "ImageJ=(null)\nimages=6\nchannels=2\nslices=3\nhyperstack=true\nunit=cm\n",
         2,
         3},
    };
    // The same cases run for both TIFF formats, and both must state the same things.
    for (const char* format : {"imagej", "bigtiff"}) {
        for (const Case& c : cases) {
            std::vector<std::string> options = c.options;
            // The format option goes in front, so the positional arguments that withArgs appends
            // stay last.
            options.insert(options.begin(), {"--format", format});
            const ToolRun run = runTool(withArgs(options, dir, "out.tif"));
            ASSERT_EQ(run.status, 0) << format << run.err;
            const TiffTags tags = readTags(dir.file("out.tif"));
            EXPECT_EQ(tags.description, c.description) << format;
            EXPECT_EQ(tags.pages, 6) << format;
            EXPECT_NEAR(tags.xResolution, c.resolution, 1e-5) << format << c.description;
            EXPECT_NEAR(tags.yResolution, c.resolution, 1e-5) << format << c.description;
            EXPECT_EQ(tags.resolutionUnit, c.resolution > 0 ? c.unit : 0) << format;
            // Thirteen entries with a pixel size, else the usual ten.
            const std::string bytes = readWholeFile(dir.file("out.tif"));
            const bool big = std::strcmp(format, "bigtiff") == 0;
            // Classic TIFF keeps the first directory's entry count as 2 bytes at offset 8, and
            // BigTIFF as 8 bytes at offset 16. The three extra entries are the X and Y resolution
            // and the resolution unit.
            EXPECT_EQ(little(bytes, big ? 16 : 8, big ? 8 : 2), c.resolution > 0 ? 13u : 10u);
        }
    }
}

// A one-page tile with the given description and resolution tags.
void writeTaggedTile(const std::string& path, const char* description, float resolution,
                     uint16_t unit) {
    // ASSERT_* in a void function only returns from it, so the caller goes on after a failure
    // here.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
    if (description != nullptr) {
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
    }
    if (resolution > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, resolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, resolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit);
    }
    // A 4 x 3 page of 16-bit samples in one strip: 12 samples, all 5, which is 24 bytes.
    std::vector<uint16_t> samples(12, 5);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, samples.data(), 24), 24);
    TIFFClose(tif);
}

TEST(OutputFormats, PixelSizeFromTheFirstTile) {
    struct Case {
        const char* description;
        float resolution;
        uint16_t unit;
        const char* unitLine;  // null: refused, the tile states no size
        float written;         // the stack's pixels per unit
    };
    // 20000 pixels per centimetre is 0.5 um per pixel, written as 2 pixels per micron. 25400 per
    // inch is 1 um, written as 1. The ImageJ and OME-XML cases take the unit from the description;
    // PhysicalSizeX 0.25 um gives 4. A bare resolution with no unit, or an ImageJ description
    // without unit=, is refused.
    const Case cases[] = {
        {nullptr, 20000, RESUNIT_CENTIMETER, "unit=micron\n", 2},  // 0.5 um
        {nullptr, 25400, RESUNIT_INCH, "unit=micron\n", 1},
        {"ImageJ=1.54f\nunit=micron\n", 4, RESUNIT_NONE, "unit=micron\n", 4},
        {"ImageJ=1.54f\nunit=nm\n", 0.5f, RESUNIT_NONE, "unit=nm\n", 0.5f},
        {"<?xml version=\"1.0\"?><OME><Image><Pixels PhysicalSizeX=\"0.25\" "
         "PhysicalSizeXUnit=\"\xC2\xB5m\" PhysicalSizeY=\"0.25\"/></Image></OME>",
         0, 0, "unit=micron\n", 4},
        {nullptr, 72, RESUNIT_NONE, nullptr, 0},
        {"ImageJ=1.54f\nimages=1\n", 4, RESUNIT_NONE, nullptr, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        mkdir(dir.file("in").c_str(), 0755);
        writeTaggedTile(dir.file("in/a.tif"), c.description, c.resolution, c.unit);
        // The earlier output is written first, so a refused run can be seen to leave it whole.
        writeWholeFile(dir.file("out.tif"), kOldOutput);
        const ToolRun run =
            runTool({"--pixel-size", "tiles", dir.file("out.tif"), dir.file("in"), "1", "1", "0"});
        const std::string what = c.description ? c.description : std::to_string(c.resolution);
        if (c.unitLine == nullptr) {
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_EQ(run.err, "quiltra: " + dir.file("in/a.tif") +
                                   ": --pixel-size tiles: it states no pixel size (no resolution "
                                   "tags with a unit, no ImageJ unit=, no OME-XML PhysicalSizeX)\n")
                << what;
            EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput);
            continue;
        }
        ASSERT_EQ(run.status, 0) << what << run.err;
        const TiffTags tags = readTags(dir.file("out.tif"));
        // One tile of one page, so images and slices are both 1, and the tile's unit line ends the
        // description.
        EXPECT_EQ(tags.description, std::string("ImageJ=(null)\nimages=1\nslices=1\n") + c.unitLine)
            << what;
        // The tolerance is relative, because the expected values range from 0.5 to 4.
        EXPECT_NEAR(tags.xResolution, c.written, c.written * 1e-5) << what;
    }
}

TEST(OutputFormats, BadValuesAndOutputsChangeNothing) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(6, 20, 15, 3, 1));
    writeWholeFile(dir.file("out.tif"), kOldOutput);
    // An existing store the tool did not make, with a user's file inside; the last case must leave
    // it alone.
    mkdir(dir.file("other.zarr").c_str(), 0755);
    writeWholeFile(dir.file("other.zarr/notes.txt"), kOldOutput);
    struct Case {
        std::vector<std::string> options;
        std::string output;
        int status;
        std::string err;  // whole, or its start when `prefix`
        bool checkPass;   // the settings and process lines come first
    };
    // The settings line for the grid 3 2 20 that withArgs appends.
    const std::string settings = "X=3, Y=2, overlap=20\n";
    // Cases whose options are refused while they are read print nothing on standard output. The
    // checkPass cases fail only after the settings line, such as 3 pages that cannot split into 2
    // channels. The foreign store fails with status 4 and the write-error line.
    const Case cases[] = {
        {{"--format", "png"},
         "out.tif",
         1,
         "quiltra: --format png: use imagej, bigtiff or ome-zarr\n",
         false},
        {{"--pixel-size", "0.65parsec"},
         "out.tif",
         1,
         "quiltra: --pixel-size 0.65parsec: unknown unit \"parsec\": use nm, um, \xC2\xB5m, "
         "micron, mm, cm, m, nanometer, micrometer, millimeter, centimeter or meter\n",
         false},
        {{"--pixel-size", "-1"}, "out.tif", 1, "quiltra: --pixel-size -1: ", false},
        {{"--channels", "0"},
         "out.tif",
         1,
         "quiltra: --channels 0: use a whole number of 1 or more\n",
         false},
        {{"--chunk", "64"}, "out.tif", 1, "quiltra: --chunk: only for --format ome-zarr\n", false},
        {{"--format", "ome-zarr", "--chunk", "64x"},
         "out.tif",
         1,
         "quiltra: --chunk 64x: use ROWSxCOLUMNS or N (N x N), each from 1 to 65536\n",
         false},
        {{"--format", "ome-zarr", "--compression", "lz4"},
         "out.tif",
         1,
         "quiltra: --compression lz4: use none or zstd\n",
         false},
        {{"--format", "ome-zarr", "--levels", "0"},
         "out.tif",
         1,
         "quiltra: --levels 0: use a number from 1 to 64\n",
         false},
        {{"--channels", "2"},
         "out.tif",
         1,
         "quiltra: --channels 2: the stack's 3 pages do not divide into 2 channels\n",
         true},
        {{"--format", "ome-zarr", "--channels", "2"},
         "new.zarr",
         1,
         "quiltra: --channels 2: the stack's 3 pages do not divide into 2 channels\n",
         true},
        {{"--format", "ome-zarr", "--levels", "64"}, "new.zarr", 1, "quiltra: ome-zarr: ", true},
        {{"--format", "ome-zarr"},
         "other.zarr",
         4,
         "quiltra: " + dir.file("other.zarr") + ": ",
         false},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(withArgs(c.options, dir, c.output));
        // Every case has at least two options, so c.options[1] always exists.
        const std::string what = c.options[0] + " " + c.options[1] + " " + c.output;
        EXPECT_EQ(run.status, c.status) << what;
        // The expected error is compared with the start of standard error, so cases may give only
        // a prefix.
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << what;
        if (c.checkPass) {
            EXPECT_EQ(run.out.substr(0, settings.size()), settings) << what;
        } else if (c.status == 1) {
            EXPECT_EQ(run.out, "") << what;
        } else {
            EXPECT_EQ(run.out, settings + "error on write output\n") << what;
        }
        // Checked after every case: neither the earlier stack nor the file inside the foreign
        // store may change.
        EXPECT_EQ(readWholeFile(dir.file("out.tif")), kOldOutput) << what;
        EXPECT_EQ(readWholeFile(dir.file("other.zarr/notes.txt")), kOldOutput) << what;
    }
    // Nothing else was made beside them.
    const ToolRun listing = runProgram({"/bin/ls", "-A", dir.path()});
    EXPECT_EQ(listing.out, "in\nother.zarr\nout.tif\n");
}

TEST(OutputFormats, OmeZarrReplacesOnlyItsOwnEarlierOutput) {
    TempDir dir;
    mkdir(dir.file("in").c_str(), 0755);
    writeTiles(dir.file("in"), randomTiles(6, 20, 15, 2, 4));
    const std::vector<std::string> args =
        withArgs({"--format", "ome-zarr", "--levels", "2", "--compression", "zstd"}, dir, "s.zarr");
    ASSERT_EQ(runTool(args).status, 0);
    const std::string first = readWholeFile(dir.file("s.zarr/.zattrs"));
    // The first store's attributes carry a "quiltra" key, unlike other.zarr above, which holds
    // only a user's file; a second run into this store is allowed to replace it.
    EXPECT_NE(first.find("\"quiltra\""), std::string::npos);
    const ToolRun again = runTool(args);
    EXPECT_EQ(again.status, 0) << again.err;
    // An identical .zattrs and a level 1 that is still there show that the second run wrote the
    // whole store again.
    EXPECT_EQ(readWholeFile(dir.file("s.zarr/.zattrs")), first);
    EXPECT_TRUE(fileExists(dir.file("s.zarr/1/.zarray")));
}

}  // namespace

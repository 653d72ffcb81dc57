/*
 * Turns a StackPlan into the plan file's text and back, and derives the paths of the files inside
 * a plan directory. encodePlan writes the body field by field through PlanTextWriter, hashes it
 * with hashText and puts the magic word and that fingerprint on a first line. decodePlan checks
 * the first line and the hash before decodeBody reads the same fields back in the same order, so
 * the two bodies must always change together. Decoding bounds every flag and enum to its range,
 * rejects another version, an unsupported stack shape or anything after "end", and the layout
 * helpers rebuild the stack's metadata from the plan's own fields so every step computes the same
 * layout.
 */
#include "run/stack_plan.h"

#include <cstring>
#include <optional>

#include "run/plan_text.h"
#include "stack/stack_format.h"

#ifndef QUILTRA_VERSION
#error "QUILTRA_VERSION must give the project version"
#endif

namespace {

// The first word of a plan file; a space and the fingerprint follow it on the first line.
constexpr char kMagic[] = "quiltra-plan";
// The longest tile path decodeBody accepts, 65536 bytes.
constexpr uint64_t kMostPathBytes = 1 << 16;
// Doubles travel as their raw 64-bit pattern written as an unsigned number, so the pixel size
// reads back bit for bit with no decimal rounding; bitsDouble undoes this.
uint64_t doubleBits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double bitsDouble(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Seven numbers in this order; readIdentity must read them in the same order, since the text has
// no field names.
void writeIdentity(PlanTextWriter& w, const FileIdentity& id) {
    w.number(id.device);
    w.number(id.inode);
    w.number(id.bytes);
    w.signedNumber(id.modifiedSeconds);
    w.signedNumber(id.modifiedNanoseconds);
    w.signedNumber(id.changedSeconds);
    w.signedNumber(id.changedNanoseconds);
}

// Stops at the first field that fails, leaving the later fields of id as they were.
bool readIdentity(PlanTextReader& r, FileIdentity& id) {
    return r.number(id.device) && r.number(id.inode) && r.number(id.bytes) &&
           r.signedNumber(id.modifiedSeconds) && r.signedNumber(id.modifiedNanoseconds) &&
           r.signedNumber(id.changedSeconds) && r.signedNumber(id.changedNanoseconds);
}

// Lines in this order: version, format, zarr, order, settings, stack, parts with block, list with
// its count followed by one path per line, tiles with its count followed by one tile line per tile
// and one line per page, then end. decodeBody reads exactly this order, so a field added here must
// be added there at the same place.
std::string encodeBody(const StackPlan& plan) {
    const StitchPlan& s = plan.stitch;
    PlanTextWriter w;
    w.word("version");
    // The program's version is part of the hashed body, so a plan written by another version gets
    // another fingerprint and also fails decodeBody's version check.
    w.bytes(std::string(QUILTRA_VERSION));
    w.endLine();
    // The options that change the stack's bytes.
    w.word("format");
    w.number(plan.bigTiff ? 1 : 0);
    w.signedNumber(plan.channels);
    w.number(plan.havePixelSize ? 1 : 0);
    w.number(doubleBits(plan.pixelValue));
    w.bytes(plan.ngffUnit);
    w.bytes(plan.imagejUnit);
    w.number(plan.resolutionUnit);
    w.endLine();
    w.word("zarr");
    w.number(plan.zarr ? 1 : 0);
    w.signedNumber(plan.chunkRows);
    w.signedNumber(plan.chunkColumns);
    w.signedNumber(plan.levels);
    w.number(plan.zstd ? 1 : 0);
    w.signedNumber(plan.zstdLevel);
    w.endLine();
    w.word("order");
    // Enums go out as their underlying value; decodeBody bounds each one by its last enumerator
    // before casting it back.
    w.number(static_cast<uint64_t>(s.order.start));
    w.number(static_cast<uint64_t>(s.order.by));
    w.number(s.order.snake ? 1 : 0);
    w.number(static_cast<uint64_t>(s.turn));
    w.number(s.positioned ? 1 : 0);
    w.endLine();
    w.word("settings");
    w.signedNumber(s.grid.x_size);
    w.signedNumber(s.grid.y_size);
    w.signedNumber(s.grid.overlap);
    w.endLine();
    w.word("stack");
    w.signedNumber(s.stackWidth);
    w.signedNumber(s.stackLength);
    w.signedNumber(s.pageCount);
    w.endLine();
    w.word("parts");
    // parts and block share one line.
    w.signedNumber(plan.parts);
    w.word("block");
    w.number(plan.blockSize);
    w.endLine();
    w.word("list");
    w.number(plan.tiles.size());
    w.endLine();
    for (const std::string& path : plan.tiles) {
        w.bytes(path);
        w.endLine();
    }
    w.word("tiles");
    w.number(s.tiles.size());
    w.endLine();
    for (const TilePlan& tile : s.tiles) {
        w.word("tile");
        w.number(tile.cell);
        w.signedNumber(tile.gridCell.column);
        w.signedNumber(tile.gridCell.row);
        w.signedNumber(tile.origin.x);
        w.signedNumber(tile.origin.y);
        writeIdentity(w, tile.checked);
        w.number(static_cast<uint64_t>(tile.chain.fault));
        w.signedNumber(tile.chain.pagesRead);
        w.number(tile.chain.at);
        w.number(tile.chain.fileBytes);
        // The page count ends the tile line, and exactly that many page lines follow it.
        w.number(tile.pages.size());
        w.endLine();
        for (const PagePlan& page : tile.pages) {
            const PageHeader& h = page.header;
            w.number(page.directoryOffset);
            w.number(page.plainOffset);
            w.number(h.width);
            w.number(h.height);
            w.number(static_cast<uint64_t>(h.reader));
            w.number(h.rowsPerStrip);
            w.number(h.plainStrips ? 1 : 0);
            w.number(h.compressed ? 1 : 0);
            w.number(h.tiffTileWidth);
            w.number(h.tiffTileLength);
            w.number(h.fileBytes);
            w.endLine();
        }
    }
    w.word("end");
    w.endLine();
    return w.text;
}

// Flags and enums are read into uint64_t locals and bounded before they are assigned or cast, so
// no cast yields a value outside its enum; each numeric field is bounded by the largest value its
// type allows.
bool decodeBody(PlanTextReader& r, StackPlan& plan) {
    StitchPlan& s = plan.stitch;
    std::string version;
    uint64_t count = 0, bigTiff = 0, havePixelSize = 0, pixelBits = 0, zarr = 0, zstd = 0,
             start = 0, by = 0, snake = 0, turn = 0, positioned = 0;
    // The version must equal the compiled one exactly and may be at most 256 bytes; each unit may
    // be at most 64 bytes.
    if (!r.word("version") || !r.bytes(version, 256) || version != QUILTRA_VERSION ||
        !r.word("format") || !r.boundedNumber(bigTiff, 1) ||
        !r.boundedNumber(plan.channels, INT32_MAX) || !r.boundedNumber(havePixelSize, 1) ||
        !r.number(pixelBits) || !r.bytes(plan.ngffUnit, 64) || !r.bytes(plan.imagejUnit, 64) ||
        !r.boundedNumber(plan.resolutionUnit, UINT16_MAX) || !r.word("zarr") ||
        !r.boundedNumber(zarr, 1) || !r.boundedNumber(plan.chunkRows, INT64_MAX) ||
        !r.boundedNumber(plan.chunkColumns, INT64_MAX) ||
        !r.boundedNumber(plan.levels, INT32_MAX) || !r.boundedNumber(zstd, 1) ||
        !r.boundedNumber(plan.zstdLevel, INT32_MAX) || !r.word("order") ||
        !r.boundedNumber(start, uint64_t(StartCorner::kBottomRight)) ||
        !r.boundedNumber(by, uint64_t(GridDirection::kColumns)) || !r.boundedNumber(snake, 1) ||
        !r.boundedNumber(turn, 3) || !r.boundedNumber(positioned, 1) || !r.word("settings") ||
        !r.boundedNumber(s.grid.x_size, INT32_MAX) || !r.boundedNumber(s.grid.y_size, INT32_MAX) ||
        !r.boundedNumber(s.grid.overlap, INT32_MAX) || !r.word("stack") ||
        !r.boundedNumber(s.stackWidth, INT32_MAX) || !r.boundedNumber(s.stackLength, INT32_MAX) ||
        !r.boundedNumber(s.pageCount, INT32_MAX) || !r.word("parts") ||
        !r.boundedNumber(plan.parts, INT32_MAX) || !r.word("block") || !r.number(plan.blockSize) ||
        !r.word("list") || !r.number(count)) {
        // Any failure returns at once, so plan may already hold some fields decoded before the
        // failing one.
        return false;
    }
    plan.bigTiff = bigTiff != 0;
    plan.havePixelSize = havePixelSize != 0;
    plan.pixelValue = bitsDouble(pixelBits);
    plan.zarr = zarr != 0;
    plan.zstd = zstd != 0;
    s.order.start = static_cast<StartCorner>(start);
    s.order.by = static_cast<GridDirection>(by);
    s.order.snake = snake != 0;
    s.turn = static_cast<Turn>(turn);
    s.positioned = positioned != 0;
    // Only the verdict of checkZarrLayout is used here; its message goes unused.
    std::string unusable;
    // Checks on the decoded values: at least one part, a block size from 1 byte to 2^30 bytes, and
    // a stack shape that the chosen output supports. zarrLayout() reads the fields decoded just
    // above.
    if (plan.parts < 1 || plan.blockSize == 0 || plan.blockSize > (uint64_t{1} << 30) ||
        (plan.zarr ? !checkZarrLayout(plan.zarrLayout(), unusable)
                   : !stackSizeSupported(s.stackWidth, s.stackLength, s.pageCount,
                                         plan.bigTiff ? kBigTiff : kClassicTiff))) {
        return false;
    }
    // Cleared first because plan may be reused; the path count comes from the text.
    plan.tiles.clear();
    // Each path is limited to kMostPathBytes; the loop ends with false at the first path the
    // reader cannot supply.
    for (uint64_t i = 0; i < count; ++i) {
        std::string path;
        if (!r.bytes(path, kMostPathBytes)) {
            return false;
        }
        plan.tiles.push_back(std::move(path));
    }
    // There can be no more tile plans than listed paths. This also keeps plan.tiles.size() - 1
    // below from wrapping: with an empty list count must be 0 and the loop never runs.
    if (!r.word("tiles") || !r.number(count) || count > plan.tiles.size()) {
        return false;
    }
    s.tiles.clear();
    for (uint64_t i = 0; i < count; ++i) {
        TilePlan tile;
        uint64_t fault = 0, pages = 0;
        // cell must index plan.tiles, and a tile may hold no more pages than the stack's
        // pageCount.
        if (!r.word("tile") || !r.boundedNumber(tile.cell, plan.tiles.size() - 1) ||
            !r.signedNumber(tile.gridCell.column) || !r.signedNumber(tile.gridCell.row) ||
            !r.signedNumber(tile.origin.x) || !r.signedNumber(tile.origin.y) ||
            !readIdentity(r, tile.checked) ||
            !r.boundedNumber(fault, uint64_t(ChainFault::kLastCut)) ||
            !r.signedNumber(tile.chain.pagesRead) || !r.number(tile.chain.at) ||
            !r.number(tile.chain.fileBytes) || !r.number(pages) || pages > uint64_t(s.pageCount)) {
            return false;
        }
        tile.chain.fault = static_cast<ChainFault>(fault);
        for (uint64_t p = 0; p < pages; ++p) {
            PagePlan page;
            PageHeader& h = page.header;
            uint64_t reader = 0, plain = 0, compressed = 0;
            // Width, height and the TIFF tile sizes must fit 32 bits, and reader must be a
            // PageReader no later than kTiffTiles.
            if (!r.number(page.directoryOffset) || !r.number(page.plainOffset) ||
                !r.boundedNumber(h.width, UINT32_MAX) || !r.boundedNumber(h.height, UINT32_MAX) ||
                !r.boundedNumber(reader, uint64_t(PageReader::kTiffTiles)) ||
                !r.number(h.rowsPerStrip) || !r.boundedNumber(plain, 1) ||
                !r.boundedNumber(compressed, 1) || !r.boundedNumber(h.tiffTileWidth, UINT32_MAX) ||
                !r.boundedNumber(h.tiffTileLength, UINT32_MAX) || !r.number(h.fileBytes)) {
                return false;
            }
            h.reader = static_cast<PageReader>(reader);
            h.plainStrips = plain != 0;
            h.compressed = compressed != 0;
            tile.pages.push_back(page);
        }
        s.tiles.push_back(std::move(tile));
    }
    // A decoded plan always covers all pages [0, pageCount); partPages picks one part's share. A
    // plan with no tile plans fails the final check.
    s.haveStack = !s.tiles.empty();
    s.firstPage = 0;
    s.endPage = s.pageCount;
    // Nothing may follow "end".
    return r.word("end") && r.atEnd() && s.haveStack;
}

}  // namespace

// The units point into this plan's strings, so the result holds only while the plan lives and its
// unit strings stay unchanged.
std::optional<PixelSize> StackPlan::pixelSize() const {
    if (!havePixelSize) {
        return std::nullopt;
    }
    PixelSize size;
    size.value = pixelValue;
    size.ngffUnit = ngffUnit.c_str();
    size.imagejUnit = imagejUnit.c_str();
    size.tiffResolutionUnit = resolutionUnit;
    return size;
}

// Built only from fields the plan file stores, so planning, each part and finishing get the same
// layout.
StackLayout StackPlan::layout() const {
    StackMetadata metadata;
    metadata.channels = channels;
    metadata.pixelSize = pixelSize();
    return computeStackLayout(stitch.stackWidth, stitch.stackLength, stitch.pageCount,
                              bigTiff ? kBigTiff : kClassicTiff, metadata);
}

// When the metadata has no pixel size, the previous value and units stay in their fields;
// havePixelSize false hides them from pixelSize(), though encodeBody still writes them.
void StackPlan::setMetadata(const StackMetadata& metadata) {
    channels = metadata.channels;
    havePixelSize = metadata.pixelSize.has_value();
    if (havePixelSize) {
        pixelValue = metadata.pixelSize->value;
        ngffUnit = metadata.pixelSize->ngffUnit;
        imagejUnit = metadata.pixelSize->imagejUnit;
        resolutionUnit = metadata.pixelSize->tiffResolutionUnit;
    }
}

ZarrLayout StackPlan::zarrLayout() const {
    ZarrLayout layout;
    layout.width = stitch.stackWidth;
    layout.height = stitch.stackLength;
    layout.pages = stitch.pageCount;
    layout.channels = channels;
    layout.chunkRows = chunkRows;
    layout.chunkColumns = chunkColumns;
    layout.levels = levels;
    layout.compression = zstd ? ZarrCompression::kZstd : ZarrCompression::kNone;
    layout.zstdLevel = zstdLevel;
    layout.pixelSize = pixelSize();
    return layout;
}

// Also sets zarr. Width, height, page count, channels and pixel size are not taken from the
// layout: zarrLayout() rebuilds them from the stitch plan and the metadata fields.
void StackPlan::setZarrLayout(const ZarrLayout& layout) {
    zarr = true;
    chunkRows = layout.chunkRows;
    chunkColumns = layout.chunkColumns;
    levels = layout.levels;
    zstd = layout.compression == ZarrCompression::kZstd;
    zstdLevel = layout.zstdLevel;
}

// Example: "out/mosaic.tif" gives "out/.mosaic.tif.plan", and "mosaic.tif" with no slash gives
// ".mosaic.tif.plan" in the current directory.
std::string planDirectory(const std::string& outputPath) {
    const size_t slash = outputPath.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : outputPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
    return directory + "." + name + ".plan";
}

std::string planFilePath(const std::string& planDirectory) {
    return planDirectory + "/plan";
}

std::string stagingPath(const std::string& planDirectory) {
    return planDirectory + "/staging";
}

std::string storePath(const std::string& planDirectory) {
    return planDirectory + "/store";
}

std::string recordPath(const std::string& planDirectory, int32_t part) {
    return planDirectory + "/part-" + std::to_string(part);
}

// The products are taken in 64 bits so pageCount * (part + 1) cannot overflow int32. Example: 10
// pages in 3 parts give [0, 3), [3, 6) and [6, 10); neighbouring parts share a bound, so every
// page falls in exactly one part.
void partPages(int32_t pageCount, int32_t parts, int32_t part, int32_t& first, int32_t& end) {
    first = static_cast<int32_t>(int64_t{pageCount} * part / parts);
    end = static_cast<int32_t>(int64_t{pageCount} * (part + 1) / parts);
}

// Sets plan.fingerprint as a side effect; only the body is hashed, so the first line does not hash
// itself.
std::string encodePlan(StackPlan& plan) {
    const std::string body = encodeBody(plan);
    plan.fingerprint = hashText(body);
    return std::string(kMagic) + " " + plan.fingerprint + "\n" + body;
}

// The fingerprint is everything between the magic word's space and the first newline, and it must
// equal the hash of the rest of the text before any field is parsed.
bool decodePlan(const std::string& text, StackPlan& plan) {
    const size_t newline = text.find('\n');
    const std::string head = std::string(kMagic) + " ";
    if (newline == std::string::npos || text.compare(0, head.size(), head) != 0) {
        return false;
    }
    plan.fingerprint = text.substr(head.size(), newline - head.size());
    if (plan.fingerprint != hashText(text.substr(newline + 1))) {
        return false;
    }
    // The reader starts just after the first line.
    PlanTextReader reader(text, newline + 1);
    return decodeBody(reader, plan);
}

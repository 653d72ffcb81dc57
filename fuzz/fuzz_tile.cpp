// One tile file as bytes, stitched through the tool's own assembly and stack
// writer on a few grids that list it once or several times. Where libtiff
// decodes the whole file cleanly, the stack must equal the one the grid rules
// give (tile_model.h), and the stack file written must read back the same.
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/grid_settings.h"
#include "common/tile_list.h"
#include "mosaic/check_tiles.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/tiff_handle.h"
#include "scratch_dir.h"
#include "stack/stack_format.h"
#include "stack/stack_writer.h"
#include "tile_model.h"

namespace {

// Limits of this target only, to stay well inside the fuzzer's 2 GiB and keep
// each input quick: the tool itself takes any size. The stack is at most ~5
// times the tile.
constexpr uint64_t kMaxFirstPageSamples = uint64_t{1} << 20;
constexpr uint64_t kMaxTileSamples = uint64_t{4} << 20;
constexpr int64_t kMaxPages = 256;
// libtiff makes up to a million strips for a page whose offsets array is too
// short, at some cost per directory read; one such page is enough.
constexpr uint64_t kMaxStriles = uint64_t{1} << 20;
// Rows and TIFF tiles claimed by later pages must still fit a decode buffer.
constexpr uint64_t kMaxRowSamples = uint64_t{32} << 20;
constexpr uint64_t kMaxTiffTileSamples = uint64_t{64} << 20;
// Stacks up to this size are written to a real file and read back.
constexpr uint64_t kMaxCheckedStackBytes = uint64_t{8} << 20;

// Every input runs on 1 x 1 first, then on one of these, chosen by its size so
// that mutations which keep the size keep the grid.
const GridSettings kVariants[] = {
    {2, 1, 0}, {1, 2, 10}, {2, 2, 50}, {2, 1, 100}, {2, 2, -20}, {3, 1, 75}, {1, 3, 33},
};

// The stitched stack, gathered from the bands the stitch hands on.
struct StackBuffer {
    int32_t stackWidth = 0;
    int32_t stackLength = 0;
    int32_t pageCount = 0;
    std::vector<uint16_t> data;
    std::vector<int64_t> nextRow;  // per page: the first row not handed on yet
    DamageList damage;

    const uint16_t* samples() const { return data.empty() ? nullptr : data.data(); }
    int64_t pageSamples() const { return int64_t{stackWidth} * stackLength; }
};

[[noreturn]] void fail(const char* what, const GridSettings& grid) {
    std::fprintf(stderr, "fuzz_tile: %s (grid %d x %d, overlap %d)\n", what, grid.x_size,
                 grid.y_size, grid.overlap);
    std::abort();
}

bool statusAllowed(int status, const TileFacts& facts, bool modelFits) {
    if (!facts.opened) {
        return status == kStatusCannotOpenTile;
    }
    // Within this target's limits nothing runs out of memory: status 3 is a fault.
    if (!facts.formatOk || !modelFits) {
        return status == kStatusUsageOrUnsupported;
    }
    return status == kStatusSuccess;
}

void compareWithModel(const StackBuffer& stack, const ModelStack& model, const GridSettings& grid) {
    if (stack.stackWidth != model.width || stack.stackLength != model.length ||
        stack.pageCount != model.pageCount) {
        std::fprintf(stderr, "stack %d x %d x %d, model %lld x %lld x %lld\n", stack.stackWidth,
                     stack.stackLength, stack.pageCount, static_cast<long long>(model.width),
                     static_cast<long long>(model.length), static_cast<long long>(model.pageCount));
        fail("stack dimensions differ from the model", grid);
    }
    const size_t count = model.samples.size();
    if (count == 0) {
        return;
    }
    const uint16_t* got = stack.samples();
    for (size_t i = 0; i < count; ++i) {
        if (got[i] != model.samples[i]) {
            const size_t page = i / static_cast<size_t>(model.width * model.length);
            const size_t inPage = i % static_cast<size_t>(model.width * model.length);
            std::fprintf(stderr, "page %zu row %zu column %zu: stack %u, model %u\n", page,
                         inPage / static_cast<size_t>(model.width),
                         inPage % static_cast<size_t>(model.width), got[i], model.samples[i]);
            fail("stack samples differ from the model", grid);
        }
    }
}

// The written file must be what libtiff reads back as the same stack.
void checkWrittenStack(const std::string& path, const StackBuffer& stack,
                       const GridSettings& grid) {
    const StackLayout layout =
        computeStackLayout(stack.stackWidth, stack.stackLength, stack.pageCount);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != layout.fileSize) {
        fail("stack file size differs from its layout", grid);
    }
    if (layout.pixelBytes == 0) {
        return;  // libtiff refuses pages without samples
    }
    // Unchopped, so each page is its one strip.
    TIFF* tif = TIFFOpen(path.c_str(), "rc");
    if (tif == nullptr) {
        fail("libtiff cannot open the stack file", grid);
    }
    std::vector<uint16_t> page(static_cast<size_t>(stack.pageSamples()));
    const size_t pageBytes = page.size() * sizeof(uint16_t);
    int32_t pages = 0;
    do {
        uint32_t width = 0;
        uint32_t length = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
        if (pages >= stack.pageCount || width != static_cast<uint32_t>(stack.stackWidth) ||
            length != static_cast<uint32_t>(stack.stackLength) ||
            TIFFReadEncodedStrip(tif, 0, page.data(), static_cast<tmsize_t>(pageBytes)) !=
                static_cast<tmsize_t>(pageBytes) ||
            std::memcmp(page.data(), stack.samples() + pages * stack.pageSamples(), pageBytes) !=
                0) {
            TIFFClose(tif);
            fail("stack file reads back different", grid);
        }
        ++pages;
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    if (pages != stack.pageCount) {
        fail("stack file holds a different page count", grid);
    }
}

void writeStack(const StackBuffer& stack, const GridSettings& grid) {
    const bool check =
        static_cast<uint64_t>(stack.pageSamples()) * stack.pageCount * 2 <= kMaxCheckedStackBytes;
    const std::string path = check ? scratchPrefix() + "stack.tif" : "/dev/null";
    const StackLayout layout =
        computeStackLayout(stack.stackWidth, stack.stackLength, stack.pageCount);
    if (writeStackFile(path, layout, stack.samples()) != StackWrite::kOk) {
        fail("the stack writer failed", grid);
    }
    if (check) {
        checkWrittenStack(path, stack, grid);
        removeScratchFile("stack.tif");
    }
}

// The check pass as the run makes it, quietly; the status it ends with.
int checkAll(const TileList& tiles, StitchPlan& plan, StitchMemory& memory) {
    const uint64_t cells = uint64_t(plan.grid.x_size) * uint64_t(plan.grid.y_size);
    for (size_t cell = 0; cell < cells && cell < tiles.size(); ++cell) {
        const TileCheck check = checkTile(tiles[cell], cell, plan, memory);
        if (check.problem != TileProblem::kNone) {
            return tileProblemStatus(check.problem);
        }
    }
    return kStatusSuccess;
}

bool sameDamage(const DamageList& a, const DamageList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const PageDamage& x, const PageDamage& y) {
                          return x.tile == y.tile && x.page == y.page && x.rows == y.rows;
                      });
}

// Every row of every page must come exactly once, in order within its page,
// and with `pagesInOrder` page after page.
StackBuffer gather(const StitchPlan& plan, const TileList& tiles, StitchMemory& memory,
                   bool pagesInOrder) {
    StackBuffer stack;
    stack.stackWidth = plan.stackWidth;
    stack.stackLength = plan.stackLength;
    stack.pageCount = plan.pageCount;
    stack.data.assign(static_cast<size_t>(stack.pageSamples() * plan.pageCount), 0xDEAD);
    stack.nextRow.assign(static_cast<size_t>(plan.pageCount), 0);
    int32_t currentPage = 0;
    DamageList& damage = stack.damage;
    const StitchStatus status = stitchPages(
        plan, tiles, memory, pagesInOrder,
        [&](int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows) {
            if (page < 0 || page >= stack.pageCount || rows < 1 ||
                firstRow != stack.nextRow[static_cast<size_t>(page)] ||
                firstRow + rows > stack.stackLength ||
                (pagesInOrder &&
                 (page < currentPage ||
                  (page > currentPage &&
                   stack.nextRow[static_cast<size_t>(currentPage)] != stack.stackLength)))) {
                fail("the stitch handed on rows out of order", plan.grid);
            }
            currentPage = page;
            std::memcpy(
                stack.data.data() + page * stack.pageSamples() + firstRow * stack.stackWidth,
                samples, static_cast<size_t>(rows * stack.stackWidth) * sizeof(uint16_t));
            stack.nextRow[static_cast<size_t>(page)] += rows;
            return true;
        },
        {}, damage);
    if (status != StitchStatus::kDone) {
        fail("the stitch failed", plan.grid);
    }
    for (const int64_t next : stack.nextRow) {
        if (next != stack.stackLength) {
            fail("the stitch left rows out", plan.grid);
        }
    }
    return stack;
}

void stitch(const std::string& path, const GridSettings& grid, const TileFacts& facts,
            const std::vector<ModelPage>* pages) {
    const uint64_t cells = uint64_t(grid.x_size) * uint64_t(grid.y_size);
    const TileList tiles(cells, path);
    ModelStack model;
    const bool modelFits =
        pages == nullptr || modelStack(grid, tiles.size(), *pages, facts.pages, model);
    StitchPlan plan;
    plan.grid = grid;
    StitchMemory memory;
    const int status = checkAll(tiles, plan, memory);
    if (!statusAllowed(status, facts, modelFits)) {
        std::fprintf(stderr, "status %d\n", status);
        fail("unexpected exit status", grid);
    }
    if (status != kStatusSuccess) {
        return;
    }
    // Pages swept together and one at a time, on one thread or several,
    // must give the same stack and the same damage.
    const StackBuffer stack = gather(plan, tiles, memory, false);
    if (gather(plan, tiles, memory, true).data != stack.data) {
        fail("pages swept one at a time differ", grid);
    }
    memory.workers = 3;
    for (const bool pagesInOrder : {false, true}) {
        const StackBuffer threaded = gather(plan, tiles, memory, pagesInOrder);
        if (threaded.data != stack.data || !sameDamage(threaded.damage, stack.damage)) {
            fail("pages stitched on several threads differ", grid);
        }
    }
    memory.workers = 1;
    if (pages != nullptr) {
        compareWithModel(stack, model, grid);
    }
    writeStack(stack, grid);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tool prints its progress to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    quietTiff();
    scratchPrefix();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = writeScratchFile("tile.tif", data, size);
    const TileFacts facts = readTileFacts(path, kMaxPages);
    if (facts.opened) {
        const uint64_t first = uint64_t{facts.firstWidth} * facts.firstHeight;
        if (facts.pages > kMaxPages || first > kMaxFirstPageSamples ||
            first * static_cast<uint64_t>(facts.pages) > kMaxTileSamples ||
            facts.widestRow > kMaxRowSamples || facts.largestTileSamples > kMaxTiffTileSamples ||
            facts.allStriles > kMaxStriles) {
            return -1;  // not worth keeping in the corpus
        }
    }
    std::vector<ModelPage> pages;
    // The model decodes every page in full, twice: a page of no width may
    // still claim billions of rows.
    const bool decoded = facts.opened && facts.formatOk &&
                         facts.allPageSamples <= kMaxTileSamples &&
                         facts.allPageRows <= kMaxTileSamples && decodeTile(path, pages) &&
                         static_cast<int64_t>(pages.size()) == facts.pages;
    const std::vector<ModelPage>* model = decoded ? &pages : nullptr;

    stitch(path, GridSettings{1, 1, 0}, facts, model);
    stitch(path, kVariants[size % (sizeof kVariants / sizeof kVariants[0])], facts, model);
    return 0;
}

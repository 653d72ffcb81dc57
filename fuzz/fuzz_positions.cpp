// The tile configuration reader and writer, the extent check and natural
// name order, all on the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "run/natural_order.h"
#include "run/tile_positions.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_positions: %s\n", what);
    std::abort();
}

// Sizes from the names' bytes, so the extent sees small and huge tiles.
TileSize sizeOf(const std::string& name) {
    // Each byte of the name is folded into the hash, so equal names always get equal sizes and one
    // name cannot hold two sizes within a run.
    uint64_t hash = 1469598103934665603u;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
    }
    // The low hash bit picks the scale: an odd hash keeps sides of 0 to 16 by 0 to 12, an even one
    // shifts them by 28, so a width of 16 becomes 4294967296.
    const int64_t scale = (hash & 1) != 0 ? 1 : int64_t{1} << 28;
    return TileSize{static_cast<int64_t>((hash >> 8) % 17) * scale,
                    static_cast<int64_t>((hash >> 24) % 13) * scale};
}

void checkExtent(const std::vector<TilePosition>& tiles) {
    std::vector<TileSize> sizes;
    for (const TilePosition& tile : tiles) {
        sizes.push_back(sizeOf(tile.name));
    }
    PositionsExtent extent;
    PositionsError error;
    // A refusal must name a line of at least 1 and a reason; a taken extent must stay within the
    // side limit and hold every sized tile.
    if (!mosaicExtentOf(tiles, sizes, extent, error)) {
        if (error.line < 1 || error.reason.empty()) {
            fail("an extent refusal without its line");
        }
        return;
    }
    if (extent.mosaicWidth > kLargestMosaicSide || extent.mosaicHeight > kLargestMosaicSide) {
        fail("an extent past the limit was taken");
    }
    for (size_t n = 0; n < tiles.size(); ++n) {
        // A zero side occurs when either remainder is 0; such a tile covers nothing and is not
        // checked.
        if (sizes[n].width == 0 || sizes[n].height == 0) {
            continue;
        }
        const TileOrigin origin = shiftedOrigin(tiles[n], extent);
        // The shifted origin must be non-negative and the far edge may touch the mosaic's side but
        // not pass it.
        if (origin.x < 0 || origin.y < 0 || origin.x + sizes[n].width > extent.mosaicWidth ||
            origin.y + sizes[n].height > extent.mosaicHeight) {
            fail("a tile outside the extent");
        }
    }
}

void checkPositions(std::string_view text) {
    std::vector<TilePosition> tiles;
    PositionsError error;
    if (!parseTilePositions(text, tiles, error)) {
        if (error.reason.empty() || error.line < 0) {
            fail("a refusal without a reason");
        }
        return;
    }
    // Whatever was read can be written, and reads back the same.
    std::string written;
    std::string unwritable;
    // The default header is enough: only the tiles' names and coordinates are compared after the
    // round trip.
    if (!formatTilePositions(PositionsHeader{}, tiles, written, unwritable)) {
        fail("a name read from a file cannot be written");
    }
    std::vector<TilePosition> back;
    if (!parseTilePositions(written, back, error)) {
        std::fprintf(stderr, "line %lld: %s\n", static_cast<long long>(error.line),
                     error.reason.c_str());
        fail("the written text does not read back");
    }
    if (back.size() != tiles.size()) {
        fail("the written text reads back a different tile count");
    }
    for (size_t n = 0; n < tiles.size(); ++n) {
        if (back[n].name != tiles[n].name || back[n].x != tiles[n].x || back[n].y != tiles[n].y) {
            fail("the written text reads back a different tile");
        }
    }
    // The extent is checked only on lists that parsed.
    checkExtent(tiles);
}

// The input's lines as names: the order must be total, and the detector
// must agree with the two sorts.
void checkNaturalOrder(std::string_view text) {
    TileList names;
    size_t from = 0;
    // Splitting stops after 64 names, keeping the pairwise loops to 4096 comparisons; `from <=
    // size` makes empty input, or a final newline, yield one empty name.
    while (from <= text.size() && names.size() < 64) {
        const size_t end = std::min(text.find('\n', from), text.size());
        names.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    for (const std::string& a : names) {
        if (naturalLess(a, a)) {
            fail("a name comes before itself");
        }
        for (const std::string& b : names) {
            // For two distinct names exactly one of a before b and b before a must hold; equal
            // results mean neither or both.
            if (a != b && naturalLess(a, b) == naturalLess(b, a)) {
                fail("two names in no order, or in both");
            }
        }
    }
    TileList natural = names;
    sortTiles(natural, NameOrder::kNatural);
    if (!std::is_sorted(natural.begin(), natural.end(), naturalLess)) {
        fail("the natural sort left names out of order");
    }
    TileList bytes = names;
    sortTiles(bytes, NameOrder::kBytes);
    // The detector must report a difference exactly when the natural and byte sorts give different
    // sequences.
    if (compareNameOrders(names).differs != (natural != bytes)) {
        fail("the detector disagrees with the sorts");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

// Both checks read the same bytes, once as a positions file and once as lines of names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkPositions(text);
    checkNaturalOrder(text);
    return 0;
}

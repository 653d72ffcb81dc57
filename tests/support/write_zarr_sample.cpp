// Writes an OME-Zarr store from a synthetic stack through the writer, as the
// stitch would hand it over (bands of random heights, pages interleaved), so
// that other programs can read it back. Every sample follows from its page,
// row and column by `sampleAt`, which the reader checks repeat.
//
// usage: quiltra-zarr-sample OUT WIDTH HEIGHT PAGES CHANNELS CHUNK_ROWS
//        CHUNK_COLUMNS LEVELS none|zstd [PIXEL_SIZE [Z_STEP]]
// CHANNELS 0 writes no c axis. Exit status 0 when written, 1 otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stack/zarr_store.h"

namespace {

uint16_t sampleAt(uint32_t page, uint32_t row, uint32_t column) {
    uint32_t v = (page * 73856093u) ^ (row * 19349663u) ^ (column * 83492791u);
    v = (v ^ (v >> 13)) * 0x5bd1e995u;
    v ^= v >> 15;
    return static_cast<uint16_t>(v);
}

bool parseSize(const char* text, std::optional<PixelSize>& size) {
    PixelSize parsed;
    std::string reason;
    if (!parsePixelSize(text, parsed, reason)) {
        std::fprintf(stderr, "%s: %s\n", text, reason.c_str());
        return false;
    }
    size = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 10 || argc > 12) {
        std::fprintf(stderr,
                     "usage: %s OUT WIDTH HEIGHT PAGES CHANNELS CHUNK_ROWS CHUNK_COLUMNS LEVELS "
                     "none|zstd [PIXEL_SIZE [Z_STEP]]\n",
                     argv[0]);
        return 1;
    }
    ZarrLayout layout;
    layout.width = std::atoll(argv[2]);
    layout.height = std::atoll(argv[3]);
    layout.pages = std::atoll(argv[4]);
    layout.channels = std::atoll(argv[5]);
    layout.chunkRows = std::atoll(argv[6]);
    layout.chunkColumns = std::atoll(argv[7]);
    layout.levels = std::atoi(argv[8]);
    layout.compression =
        std::string(argv[9]) == "zstd" ? ZarrCompression::kZstd : ZarrCompression::kNone;
    if ((argc > 10 && !parseSize(argv[10], layout.pixelSize)) ||
        (argc > 11 && !parseSize(argv[11], layout.zStep))) {
        return 1;
    }
    ZarrWriter writer(argv[1], layout);
    if (writer.begin() != ZarrOpen::kOk) {
        std::fprintf(stderr, "%s: %s\n", argv[1], writer.reason().c_str());
        return 1;
    }
    std::mt19937 random(static_cast<uint32_t>(layout.width * 31 + layout.height));
    std::vector<int64_t> nextRow(static_cast<size_t>(layout.pages), 0);
    std::vector<int64_t> open;
    for (int64_t page = 0; page < layout.pages; ++page) {
        open.push_back(page);
    }
    std::vector<uint16_t> band;
    while (!open.empty()) {
        const size_t pick = random() % open.size();
        const int64_t page = open[pick];
        const int64_t first = nextRow[static_cast<size_t>(page)];
        const int64_t rows =
            std::min<int64_t>(1 + random() % (2 * layout.chunkRows + 3), layout.height - first);
        band.resize(static_cast<size_t>(rows * layout.width));
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t c = 0; c < layout.width; ++c) {
                band[static_cast<size_t>(r * layout.width + c)] =
                    sampleAt(static_cast<uint32_t>(page), static_cast<uint32_t>(first + r),
                             static_cast<uint32_t>(c));
            }
        }
        if (!writer.writeRows(page, first, band.data(), rows)) {
            std::fprintf(stderr, "%s: %s\n", argv[1], writer.reason().c_str());
            return 1;
        }
        nextRow[static_cast<size_t>(page)] += rows;
        if (nextRow[static_cast<size_t>(page)] == layout.height) {
            open.erase(open.begin() + static_cast<long>(pick));
        }
    }
    if (!writer.finish()) {
        std::fprintf(stderr, "%s: %s\n", argv[1], writer.reason().c_str());
        return 1;
    }
    return 0;
}

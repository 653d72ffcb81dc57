// quiltra-make-montage: writes a directory of montage tiles cut from one synthetic
// image, plus the description file, so the stitcher has realistic input of any
// size and encoding.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "montage_pattern.h"
#include "tile_numbers.h"
#include "tile_writer.h"

namespace {

// Exit statuses: 1 when a file or directory cannot be written, 2 for a bad command line. Success
// and --help both exit 0.
constexpr int kStatusWriteFailed = 1;
constexpr int kStatusUsage = 2;

// Installed as quiltra-make-montage and built as quiltra-montage: messages
// name the program as it was called.
std::string programName = "quiltra-montage";

// Printed after "usage: " and the program name.
constexpr char kUsage[] =
    " DIR --grid X Y --tile W H --pages P --overlap O\n"
    "         [--compression NAME] [--big-endian] [--bigtiff]\n"
    "         [--tiled N] [--rows-per-strip N|default] [--distinct N]\n"
    "         [--no-description] [--mark]\n"
    "  Writes X*Y tiles DIR/tile_0000.tif ... of W x H samples and P pages, tile n at\n"
    "  grid cell (n % X, n / X), neighbours sharing O percent, and DIR/montage.txt.\n"
    "  NAME: none (default), lzw, lzw-predictor, packbits, deflate, deflate-predictor\n"
    "  (the -predictor ones with horizontal differencing).\n"
    "  --tiled N stores TIFF tiles of N x N (a multiple of 16) instead of strips.\n"
    "  --rows-per-strip N stores strips of N rows (default: one strip per page);\n"
    "  'default' takes the rows libtiff picks (about 8 KiB per strip).\n"
    "  --distinct N writes only the first N tiles and makes every later tile n a\n"
    "  hard link to tile n % N: large inputs for benchmarks in a fraction of the disk\n"
    "  (the stitched image then repeats those tiles).\n"
    "  --mark draws each tile's number, upright, at the centre of its cell of the\n"
    "  image, so the order and turn of the stitched stack show in a viewer.\n";

void printUsage(std::FILE* stream) {
    std::fprintf(stream, "usage: %s%s", programName.c_str(), kUsage);
}

// Large enough for any real montage, small enough that no size computation
// below can overflow.
constexpr int64_t kMaxGridSide = 10000;
// Example: the largest origin is at most 2^20 * 9999, about 1.05e10, far inside int64_t, as is the
// tile count of at most 10^8.
constexpr int64_t kMaxTileSide = 1 << 20;
constexpr int64_t kMaxPages = 1 << 16;
// Each worker holds one whole tile in memory.
constexpr int64_t kMaxWorkers = 4;

// Zero, and -1 for overlap where 0 is a valid percentage, mean "not given". This lets parseOptions
// tell which required options are missing.
struct Options {
    std::string dir;
    int64_t gridX = 0;
    int64_t gridY = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t pages = 0;
    int64_t overlap = -1;
    int64_t distinct = 0;  // 0: every tile written
    bool description = true;
    bool mark = false;
    TileEncoding encoding;
};

// Returns the status so that callers can `return usageError(...)` directly.
int usageError(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", programName.c_str(), why.c_str());
    printUsage(stderr);
    return kStatusUsage;
}

// Whole decimal number in [low, high], nothing else in the text.
bool parseNumber(const char* text, int64_t low, int64_t high, int64_t& value) {
    // Text is null when the option was the last argument.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    // strtoll sets errno only on failure, so errno is cleared first. `*end` rejects trailing text
    // such as "12x". The range check rejects a leading minus whenever low is positive.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

// Returns 0 when the options are complete and valid, -1 when only help was
// asked for, else the exit status (after printing why).
int parseOptions(int argc, char** argv, Options& options) {
    // Records that --rows-per-strip appeared, so its clash with --tiled is checked after all
    // arguments, whatever their order.
    bool strips = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Reads the number after the option, or fails the whole parse.
        auto next = [&](int64_t low, int64_t high, int64_t& value) {
            // Advances `i` past the consumed argument even when it fails to parse. The bound keeps
            // it from reading past argv.
            const char* text = i + 1 < argc ? argv[++i] : nullptr;
            return parseNumber(text, low, high, value);
        };
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return -1;
        } else if (arg == "--grid") {
            // The second number is read only if the first parsed. A parsed gridX therefore implies
            // gridY, which is why only gridX is checked at the end.
            if (!next(1, kMaxGridSide, options.gridX) || !next(1, kMaxGridSide, options.gridY)) {
                return usageError("--grid needs two numbers from 1 to " +
                                  std::to_string(kMaxGridSide));
            }
        } else if (arg == "--tile") {
            if (!next(1, kMaxTileSide, options.width) || !next(1, kMaxTileSide, options.height)) {
                return usageError("--tile needs two numbers from 1 to " +
                                  std::to_string(kMaxTileSide));
            }
        } else if (arg == "--pages") {
            if (!next(1, kMaxPages, options.pages)) {
                return usageError("--pages needs a number from 1 to " + std::to_string(kMaxPages));
            }
        } else if (arg == "--overlap") {
            if (!next(0, 99, options.overlap)) {
                return usageError("--overlap needs a percentage from 0 to 99");
            }
        } else if (arg == "--compression") {
            if (i + 1 >= argc || !parseTileCompression(argv[++i], options.encoding.compression)) {
                return usageError(
                    "--compression needs one of none, lzw, lzw-predictor, packbits, deflate, "
                    "deflate-predictor");
            }
        } else if (arg == "--big-endian") {
            options.encoding.bigEndian = true;
        } else if (arg == "--bigtiff") {
            options.encoding.bigTiff = true;
        } else if (arg == "--tiled") {
            int64_t size = 0;
            if (!next(16, 65536, size) || size % 16 != 0) {
                return usageError("--tiled needs a multiple of 16 from 16 to 65536");
            }
            options.encoding.tileSize = static_cast<uint32_t>(size);
        } else if (arg == "--rows-per-strip") {
            int64_t rows = 0;
            // "default" is tested first because `next` would reject it as a number.
            if (i + 1 < argc && std::strcmp(argv[i + 1], "default") == 0) {
                ++i;
                options.encoding.libtiffStrips = true;
            } else if (next(1, UINT32_MAX, rows)) {
                options.encoding.rowsPerStrip = static_cast<uint32_t>(rows);
                options.encoding.libtiffStrips = false;
            } else {
                return usageError("--rows-per-strip needs a positive number or 'default'");
            }
            strips = true;
        } else if (arg == "--distinct") {
            if (!next(1, kMaxGridSide * kMaxGridSide, options.distinct)) {
                return usageError("--distinct needs a positive number");
            }
        } else if (arg == "--no-description") {
            options.description = false;
        } else if (arg == "--mark") {
            options.mark = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else if (options.dir.empty()) {
            options.dir = arg;
        } else {
            return usageError("unexpected argument '" + arg + "'");
        }
    }
    if (options.dir.empty()) {
        return usageError("no output directory given");
    }
    if (options.gridX == 0 || options.width == 0 || options.pages == 0 || options.overlap < 0) {
        return usageError("--grid, --tile, --pages and --overlap are all required");
    }
    // A nonzero tileSize means --tiled was given.
    if (strips && options.encoding.tileSize > 0) {
        return usageError("--tiled and --rows-per-strip exclude each other");
    }
    return 0;
}

// Accepts a directory that already exists, so reruns overwrite their tiles. EEXIST on a
// non-directory is reported as ENOTDIR, so the message names the real problem. The mode is reduced
// by the process umask.
bool makeDirectory(const std::string& dir) {
    if (mkdir(dir.c_str(), 0777) == 0) {
        return true;
    }
    const int error = errno;
    struct stat info;
    if (error == EEXIST && stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    }
    std::fprintf(stderr, "%s: cannot create directory %s: %s\n", programName.c_str(), dir.c_str(),
                 std::strerror(error == EEXIST ? ENOTDIR : error));
    return false;
}

bool writeDescription(const std::string& path, const Options& options) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", programName.c_str(), path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(file, "Montage Positions - (%" PRId64 ") (%" PRId64 " by %" PRId64 ")\n",
                 options.gridX * options.gridY, options.gridX, options.gridY);
    std::fprintf(file, "Montage= Overlap %" PRId64 "\n", options.overlap);
    // The error flag is read before fclose, which also flushes buffered text and can fail on its
    // own.
    const bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !ok) {
        std::fprintf(stderr, "%s: cannot write %s\n", programName.c_str(), path.c_str());
        return false;
    }
    return true;
}

// Zero-padded to at least four digits and all to the same width, so that name
// order is tile order.
std::string tileName(const std::string& dir, int64_t index, int64_t count) {
    // Example: 12345 tiles need five digits for the last index 12344, so tile 7 is tile_00007.tif.
    // 100 tiles keep four digits, giving tile_0007.tif.
    const size_t digits = std::max<size_t>(4, std::to_string(count - 1).size());
    std::string number = std::to_string(index);
    number.insert(0, digits - std::min(digits, number.size()), '0');
    return dir + "/tile_" + number + ".tif";
}

// Fills the pages of tile `index`; reuses the page buffers between tiles.
void cutTile(const Options& options, int64_t index, std::vector<TilePage>& pages) {
    // The grid is row-major: X tiles per grid row.
    const int64_t xp = index % options.gridX;
    const int64_t yp = index / options.gridX;
    // The stitcher's placement: tile 0 at the largest origin.
    const int64_t stepX = (100 - options.overlap) * options.width / 100;
    // The step is the tile side less the overlap, floored. Example: width 1000 and overlap 10 give
    // 900, so with 3 columns tile 0 sits at x 1800 and tile 2 at 0.
    const int64_t stepY = (100 - options.overlap) * options.height / 100;
    const int64_t xOrigin = stepX * (options.gridX - 1 - xp);
    const int64_t yOrigin = stepY * (options.gridY - 1 - yp);
    const auto width = static_cast<size_t>(options.width);
    // Resizing to the same sizes keeps each worker's buffers across tiles instead of reallocating
    // them.
    pages.resize(static_cast<size_t>(options.pages));
    for (TilePage& page : pages) {
        page.width = static_cast<uint32_t>(options.width);
        page.height = static_cast<uint32_t>(options.height);
        page.samples.resize(width * page.height);
    }
    const TileNumbers numbers = options.mark
                                    ? tileNumbers(options.gridX, options.gridY, options.width,
                                                  options.height, options.overlap)
                                    : TileNumbers{};
    // Holds row k of every page, so one montageRows call fills that image row across all pages.
    std::vector<uint16_t*> rows(pages.size());
    for (int64_t k = 0; k < options.height; ++k) {
        for (size_t p = 0; p < pages.size(); ++p) {
            rows[p] = pages[p].samples.data() + static_cast<size_t>(k) * width;
        }
        montageRows(xOrigin, yOrigin + k, 0, static_cast<int32_t>(pages.size()), rows.data(),
                    width);
        for (uint16_t* row : rows) {
            drawTileNumbers(numbers, xOrigin, yOrigin + k, row, width);
        }
    }
}

// Tiles are independent and compressing them dominates, so a few workers
// share them; each keeps its own page buffers. Writes tiles 0 to written - 1
// of count. False after a failure, which has been reported.
bool writeTiles(const Options& options, int64_t written, int64_t count) {
    // `next` hands out tile indices, each taken once by its atomic increment. `failed` stops every
    // worker from taking new tiles after any failure, and `report` keeps the messages from
    // interleaving.
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex report;
    auto work = [&] {
        try {
            std::vector<TilePage> pages;
            for (int64_t n = next++; n < written && !failed; n = next++) {
                cutTile(options, n, pages);
                const std::string path = tileName(options.dir, n, count);
                // A hard link left by an earlier --distinct run would carry
                // this tile into the file it links to.
                unlink(path.c_str());
                if (!writeTileFile(path, pages, options.encoding)) {
                    const std::lock_guard<std::mutex> lock(report);
                    std::fprintf(stderr, "%s: failed to write %s\n", programName.c_str(),
                                 path.c_str());
                    failed = true;
                }
            }
        } catch (const std::bad_alloc&) {
            const std::lock_guard<std::mutex> lock(report);
            std::fprintf(stderr,
                         "%s: out of memory for %" PRId64 " pages of %" PRId64 "x%" PRId64 "\n",
                         programName.c_str(), options.pages, options.width, options.height);
            failed = true;
        }
    };
    // hardware_concurrency may report 0, hence the floor of 1. The ceiling is 4 and never more
    // than the tiles to write; written is at least 1, so the bounds stay ordered.
    const int64_t workers = std::clamp<int64_t>(std::thread::hardware_concurrency(), 1,
                                                std::min<int64_t>(kMaxWorkers, written));
    std::vector<std::thread> threads;
    try {
        // Starts at 1 because the calling thread is itself the first worker.
        for (int64_t i = 1; i < workers; ++i) {
            threads.emplace_back(work);
        }
    } catch (const std::system_error&) {
        // Fewer workers only make it slower.
    }
    work();
    // Every thread is joined before `failed` is read, so its final value covers all workers.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return !failed;
}

// Every tile n from `written` on becomes a hard link to tile n % written.
bool linkRepeats(const Options& options, int64_t written, int64_t count) {
    // Example: written 3 and count 8 make tile 5 a link to tile 2. The old name is removed first
    // because link fails on an existing name, and ENOENT only means there was none.
    for (int64_t n = written; n < count; ++n) {
        const std::string from = tileName(options.dir, n % written, count);
        const std::string to = tileName(options.dir, n, count);
        if ((unlink(to.c_str()) != 0 && errno != ENOENT) || link(from.c_str(), to.c_str()) != 0) {
            std::fprintf(stderr, "%s: cannot link %s to %s: %s\n", programName.c_str(), to.c_str(),
                         from.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && argv[0][0] != '\0') {
        programName = argv[0];
        // If there is no slash, rfind returns npos and npos + 1 wraps to 0, so nothing is erased.
        programName.erase(0, programName.rfind('/') + 1);
    }
    Options options;
    if (const int status = parseOptions(argc, argv, options); status != 0) {
        // -1 means only help was printed, which exits 0.
        return status < 0 ? 0 : status;
    }
    // Stripping trailing slashes keeps tile paths free of "//". Stopping at one character keeps
    // "/" itself.
    while (options.dir.size() > 1 && options.dir.back() == '/') {
        options.dir.pop_back();
    }
    // Decided once before anything is written. A zero scale leaves the tiles unmarked with a
    // warning, rather than failing.
    if (options.mark &&
        tileNumbers(options.gridX, options.gridY, options.width, options.height, options.overlap)
                .scale == 0) {
        std::fprintf(stderr, "%s: --mark: the tiles are too small for their numbers; none drawn\n",
                     programName.c_str());
        options.mark = false;
    }
    if (!makeDirectory(options.dir)) {
        return kStatusWriteFailed;
    }
    const int64_t count = options.gridX * options.gridY;
    // A --distinct larger than the grid is clipped to the tile count.
    const int64_t written = options.distinct > 0 ? std::min(options.distinct, count) : count;
    // Links are made only after all distinct tiles exist, because each link needs its target.
    if (!writeTiles(options, written, count) || !linkRepeats(options, written, count)) {
        return kStatusWriteFailed;
    }
    if (options.description && !writeDescription(options.dir + "/montage.txt", options)) {
        return kStatusWriteFailed;
    }

    const TileEncoding& encoding = options.encoding;
    std::string layout = "one strip per page";
    if (encoding.tileSize > 0) {
        layout = "TIFF tiles of " + std::to_string(encoding.tileSize);
    } else if (encoding.libtiffStrips) {
        layout = "libtiff's default rows per strip";
    } else if (encoding.rowsPerStrip > 0) {
        layout = std::to_string(encoding.rowsPerStrip) + " rows per strip";
    }
    // The temporary string built for the distinct count lives until the end of this statement, so
    // its c_str() stays valid while printf runs.
    std::printf("wrote %" PRId64 " tiles (%" PRId64 " by %" PRId64 ") of %" PRId64 "x%" PRId64
                ", %" PRId64 " pages, overlap %" PRId64 "%%, %s, %s%s, %s%s%s%s to %s\n",
                count, options.gridX, options.gridY, options.width, options.height, options.pages,
                options.overlap, tileCompressionName(encoding.compression),
                encoding.bigEndian ? "big-endian" : "little-endian",
                encoding.bigTiff ? " BigTIFF" : "", layout.c_str(),
                written < count ? (", " + std::to_string(written) + " distinct").c_str() : "",
                options.mark ? ", numbered" : "", options.description ? " and montage.txt" : "",
                options.dir.c_str());
    return 0;
}

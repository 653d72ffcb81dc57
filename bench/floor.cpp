// quiltra-floor: the least a sequential libtiff program has to do for a
// stitch, timed as one process: (a) decode every page of every tile into one
// reused buffer, placing nothing, then (b) write a resident buffer of the
// stack's size to the output in one request. The benchmark measures the
// stitcher against it in the same run.
//
//   quiltra-floor OUTPUT INPUTDIR X_SIZE Y_SIZE OVERLAP [--decode strip|scanline]
//                 [--open MODE] [--untouched] [--times]
//
// The defaults are the fastest found: tiles opened "rmc" (no memory mapping,
// no strip chopping) and decoded a whole strip (or TIFF tile) per call, which
// for uncompressed strips is one read straight into the buffer. --decode
// scanline and --open try the alternatives. The stack buffer is mmap'd,
// advised for huge pages and written to before the write, as a stitcher's
// stack is; --untouched writes it as mapped, from the kernel's zero page.
// --times prints the phases to standard error.
//
// TIFF tiles are decoded a tile per call whatever --decode says: libtiff reads
// no scanlines from them. The benchmark runs both decodes on strips and takes
// the faster per run.
//
// Prints "stack_bytes N" (the stack's pixel bytes, as the stitcher sizes
// them), "decoded_bytes N" and the seconds of the three phases.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string output;
    std::string dir;
    int64_t gridX = 0;
    int64_t gridY = 0;
    int64_t overlap = 0;
    bool scanlines = false;
    // No memory mapping and no strip chopping: uncompressed strips are then
    // read straight into the caller's buffer, one request each.
    std::string openMode = "rmc";
    bool untouched = false;
    bool times = false;
};

double seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int usage() {
    std::fputs(
        "usage: quiltra-floor OUTPUT INPUTDIR X_SIZE Y_SIZE OVERLAP [--decode strip|scanline]\n"
        "                     [--open MODE] [--untouched] [--times]\n",
        stderr);
    return 2;
}

bool parseInt(const char* text, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// The stitcher's tile rule: names matching *.tif* (ASCII case folded), in
// byte order.
std::vector<std::string> tilePaths(const std::string& dir, size_t limit) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            std::string lower = e->d_name;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (lower.find(".tif") != std::string::npos) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > limit) {
        names.resize(limit);
    }
    for (std::string& name : names) {
        name = dir + "/" + name;
    }
    return names;
}

struct Buffer {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0;
    unsigned char* get(size_t need) {
        if (need > size) {
            bytes.reset(new unsigned char[need]);
            size = need;
        }
        return bytes.get();
    }
};

// Decodes the current page; returns the bytes libtiff delivered.
uint64_t decodePage(TIFF* tif, bool scanlines, Buffer& buffer) {
    uint64_t delivered = 0;
    if (TIFFIsTiled(tif)) {
        const tmsize_t size = TIFFTileSize(tif);
        unsigned char* into = buffer.get(static_cast<size_t>(size));
        for (uint32_t t = 0, n = TIFFNumberOfTiles(tif); t < n; ++t) {
            const tmsize_t got = TIFFReadEncodedTile(tif, t, into, size);
            delivered += got > 0 ? static_cast<uint64_t>(got) : 0;
        }
    } else if (scanlines) {
        uint32_t height = 0;
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        const tmsize_t size = TIFFScanlineSize(tif);
        unsigned char* into = buffer.get(static_cast<size_t>(size));
        for (uint32_t row = 0; row < height; ++row) {
            if (TIFFReadScanline(tif, into, row, 0) > 0) {
                delivered += static_cast<uint64_t>(size);
            }
        }
    } else {
        const tmsize_t size = TIFFStripSize(tif);
        unsigned char* into = buffer.get(static_cast<size_t>(size));
        for (uint32_t s = 0, n = TIFFNumberOfStrips(tif); s < n; ++s) {
            const tmsize_t got = TIFFReadEncodedStrip(tif, s, into, size);
            delivered += got > 0 ? static_cast<uint64_t>(got) : 0;
        }
    }
    return delivered;
}

bool writeAll(int fd, const unsigned char* p, uint64_t count) {
    while (count > 0) {
        // Linux takes a little under 2 GiB per request.
        const ssize_t n = write(fd, p, static_cast<size_t>(std::min<uint64_t>(count, 0x40000000)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--decode" && i + 1 < argc) {
            const std::string how = argv[++i];
            if (how != "strip" && how != "scanline") {
                return usage();
            }
            o.scanlines = how == "scanline";
        } else if (arg == "--open" && i + 1 < argc) {
            o.openMode = argv[++i];
        } else if (arg == "--untouched") {
            o.untouched = true;
        } else if (arg == "--times") {
            o.times = true;
        } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
            return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 5 || !parseInt(positional[2], o.gridX) ||
        !parseInt(positional[3], o.gridY) || !parseInt(positional[4], o.overlap) || o.gridX < 1 ||
        o.gridY < 1 || o.overlap > 100) {
        return usage();
    }
    o.output = positional[0];
    o.dir = positional[1];
    TIFFSetWarningHandler(nullptr);

    const double start = seconds();
    // (a) Decode everything.
    const std::vector<std::string> tiles = tilePaths(o.dir, static_cast<size_t>(o.gridX * o.gridY));
    if (tiles.empty()) {
        std::fprintf(stderr, "quiltra-floor: no tiles in %s\n", o.dir.c_str());
        return 1;
    }
    Buffer buffer;
    uint64_t decoded = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t pages = 0;
    for (size_t t = 0; t < tiles.size(); ++t) {
        TIFF* tif = TIFFOpen(tiles[t].c_str(), o.openMode.c_str());
        if (tif == nullptr) {
            std::fprintf(stderr, "quiltra-floor: cannot open %s\n", tiles[t].c_str());
            return 1;
        }
        if (t == 0) {
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
        }
        do {
            decoded += decodePage(tif, o.scanlines, buffer);
            pages += t == 0 ? 1 : 0;
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
    }

    // (b) The stack's size as the stitcher computes it, written in one request
    // from one huge-page-advised block.
    const int64_t pitchX = (100 - o.overlap) * int64_t{width} / 100;
    const int64_t pitchY = (100 - o.overlap) * int64_t{height} / 100;
    const int64_t mosaicWidth = int64_t{width} + pitchX * (o.gridX - 1);
    const int64_t mosaicHeight = int64_t{height} + pitchY * (o.gridY - 1);
    const uint64_t stackBytes =
        static_cast<uint64_t>(std::max<int64_t>(0, mosaicWidth * mosaicHeight)) * 2 *
        static_cast<uint64_t>(pages);
    if (stackBytes == 0) {
        return 1;
    }
    void* block =
        mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        std::fprintf(stderr, "quiltra-floor: cannot map %" PRIu64 " bytes\n", stackBytes);
        return 1;
    }
#ifdef MADV_HUGEPAGE
    madvise(block, stackBytes, MADV_HUGEPAGE);
#endif
    const double decodedAt = seconds();
    auto* stack = static_cast<unsigned char*>(block);
    if (!o.untouched) {
        // A stitcher's stack is resident memory it has written; an untouched
        // mapping would let the kernel read its zero page instead.
        for (uint64_t i = 0; i < stackBytes; i += 4096) {
            stack[i] = 1;
        }
    }
    const double touchedAt = seconds();
    const int fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !writeAll(fd, stack, stackBytes) || close(fd) != 0) {
        std::fprintf(stderr, "quiltra-floor: cannot write %s\n", o.output.c_str());
        return 1;
    }
    const double writtenAt = seconds();
    munmap(block, stackBytes);
    if (o.times) {
        std::fprintf(stderr, "decode %.3f s, touch %.3f s, write %.3f s\n", decodedAt - start,
                     touchedAt - decodedAt, writtenAt - touchedAt);
    }
    std::printf("stack_bytes %" PRIu64 "\ndecoded_bytes %" PRIu64
                "\nphases decode %.3f touch %.3f write %.3f\n",
                stackBytes, decoded, decodedAt - start, touchedAt - decodedAt,
                writtenAt - touchedAt);
    return 0;
}

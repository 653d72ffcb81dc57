#include "mosaic/open_tile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// No memory mapping and no strip chopping: plain reads of whole strips are
// the fastest way through uncompressed tiles and change no decoded sample.
constexpr char kTileOpenMode[] = "rmc";

// libtiff reads a directory in many small pieces; they are served from one
// read of this size. Larger reads (strip and TIFF tile data) go straight to
// the file.
constexpr size_t kReadAheadBytes = 4 * 1024;

// The tile file under libtiff: its descriptor, its size as it was when
// opened, and a read-ahead buffer for the small reads.
struct TileFile {
    int fd = -1;
    uint64_t size = 0;
    uint64_t position = 0;
    uint64_t bufferStart = 0;
    size_t bufferBytes = 0;
    // Set by libtiff's report of a failure that ran out of memory.
    bool memoryShort = false;
    // Where libtiff's reports go instead of standard error, or null.
    HeldReports* held = nullptr;
    char buffer[kReadAheadBytes];
};

// All of `count` bytes at `offset`, or as many as the file has there.
tmsize_t readAt(int fd, void* into, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, static_cast<char*>(into) + done, count - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return done > 0 ? static_cast<tmsize_t>(done) : -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<tmsize_t>(done);
}

tmsize_t readTile(thandle_t handle, void* into, tmsize_t count) {
    TileFile& file = *static_cast<TileFile*>(handle);
    if (count <= 0) {
        return 0;
    }
    const size_t wanted = static_cast<size_t>(count);
    if (wanted > kReadAheadBytes / 2) {
        const tmsize_t got = readAt(file.fd, into, wanted, file.position);
        file.position += got > 0 ? static_cast<uint64_t>(got) : 0;
        return got;
    }
    const bool buffered = file.position >= file.bufferStart &&
                          file.position + wanted <= file.bufferStart + file.bufferBytes;
    if (!buffered) {
        const tmsize_t got = readAt(file.fd, file.buffer, kReadAheadBytes, file.position);
        if (got < 0) {
            return -1;
        }
        file.bufferStart = file.position;
        file.bufferBytes = static_cast<size_t>(got);
    }
    const size_t from = static_cast<size_t>(file.position - file.bufferStart);
    const size_t served = std::min(wanted, file.bufferBytes - from);
    std::memcpy(into, file.buffer + from, served);
    file.position += served;
    return static_cast<tmsize_t>(served);
}

tmsize_t writeNothing(thandle_t, void*, tmsize_t) {
    return -1;  // tiles are only read
}

toff_t seekTile(thandle_t handle, toff_t offset, int whence) {
    TileFile& file = *static_cast<TileFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) {
        base = file.position;
    } else if (whence == SEEK_END) {
        base = file.size;
    }
    uint64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target > uint64_t(INT64_MAX)) {
        return static_cast<toff_t>(-1);
    }
    file.position = target;
    return target;
}

int closeTile(thandle_t handle) {
    std::unique_ptr<TileFile> file(static_cast<TileFile*>(handle));
    return close(file->fd);
}

toff_t tileSize(thandle_t handle) {
    return static_cast<TileFile*>(handle)->size;
}

int mapNothing(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapNothing(thandle_t, void*, toff_t) {}

// The report as libtiff's own handler would print it after "module: ".
// False when there is not the memory for it.
bool holdReport(HeldReports& held, const char* module, const char* format, va_list args) {
    try {
        HeldReport report;
        report.hasModule = module != nullptr;
        report.module = module != nullptr ? module : "";
        va_list measuring;
        va_copy(measuring, args);
        const int length = std::vsnprintf(nullptr, 0, format, measuring);
        va_end(measuring);
        if (length > 0) {
            report.text.resize(static_cast<size_t>(length) + 1);
            std::vsnprintf(report.text.data(), report.text.size(), format, args);
            report.text.resize(static_cast<size_t>(length));
        }
        held.push_back(std::move(report));
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // never an exception through libtiff's frames
    }
}

// Called by libtiff with every error it reports on the handle, before it
// prints the report. An allocation that failed has just set errno to ENOMEM
// (free leaves errno alone); the callers clear errno before each call into
// libtiff, so an older ENOMEM does not count.
int noteReport(TIFF*, void* userData, const char* module, const char* format, va_list args) {
    TileFile& file = *static_cast<TileFile*>(userData);
    const int error = errno;
    if (error == ENOMEM) {
        file.memoryShort = true;
    }
    if (file.held == nullptr) {
        return 0;  // libtiff's own handler prints the report as ever
    }
    if (!holdReport(*file.held, module, format, args)) {
        file.memoryShort = true;
    }
    errno = error;
    return 1;  // held: printed in its tile's turn
}

void fail(OpenError* error, OpenFailure failure, int osError = 0, mode_t fileType = 0) {
    if (error != nullptr) {
        *error = {failure, osError, fileType, {}};
    }
}

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a regular file";
}

// Why libtiff refused a regular file: no TIFF header, or a header whose
// first directory cannot be read.
std::string refusedByLibtiff(int fd, uint64_t size) {
    if (size == 0) {
        return "an empty file, not a TIFF file";
    }
    unsigned char head[4] = {0, 0, 0, 0};
    const bool classic =
        readAt(fd, head, sizeof head, 0) == sizeof head &&
        ((head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43)) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)));
    return classic ? "a TIFF header, but libtiff cannot read its first directory"
                   : "not a TIFF file (no TIFF header)";
}

}  // namespace

bool openShortOfMemory(const OpenError& error) {
    return error.failure == OpenFailure::kNoMemory ||
           (error.failure == OpenFailure::kSystem && error.osError == ENOMEM);
}

bool openShortOfDescriptors(const OpenError& error) {
    return error.failure == OpenFailure::kSystem &&
           (error.osError == EMFILE || error.osError == ENFILE);
}

bool tileMemoryShort(TIFF* tif) {
    return static_cast<TileFile*>(TIFFClientdata(tif))->memoryShort;
}

void stopHoldingReports(TIFF* tif) {
    static_cast<TileFile*>(TIFFClientdata(tif))->held = nullptr;
}

void printHeldReports(const HeldReports& held) {
    for (const HeldReport& report : held) {
        TIFFErrorExt(nullptr, report.hasModule ? report.module.c_str() : nullptr, "%s",
                     report.text.c_str());
    }
}

void clearTileMemoryShort(TIFF* tif) {
    static_cast<TileFile*>(TIFFClientdata(tif))->memoryShort = false;
    errno = 0;
}

TiffHandle openTile(const std::string& path, OpenError* error, HeldReports* held) {
    fail(error, OpenFailure::kNone);
    // Non-blocking, so that opening a FIFO cannot wait for a writer; the flag
    // changes nothing for the regular file that is then read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(error, OpenFailure::kSystem, errno);
        return TiffHandle();
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail(error, OpenFailure::kSystem, errno);
        close(fd);
        return TiffHandle();
    }
    if (!S_ISREG(st.st_mode)) {
        fail(error, OpenFailure::kNotRegular, 0, st.st_mode & S_IFMT);
        close(fd);
        return TiffHandle();
    }
    std::unique_ptr<TileFile> file(new (std::nothrow) TileFile);
    TiffOptions options(TIFFOpenOptionsAlloc());
    if (!file || !options) {
        fail(error, OpenFailure::kNoMemory);
        close(fd);
        return TiffHandle();
    }
    file->fd = fd;
    file->size = static_cast<uint64_t>(st.st_size);
    file->held = held;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteReport, file.get());
    errno = 0;
    // libtiff owns the file once it has opened it, not before.
    TIFF* tif =
        TIFFClientOpenExt(path.c_str(), kTileOpenMode, file.get(), readTile, writeNothing, seekTile,
                          closeTile, tileSize, mapNothing, unmapNothing, options.get());
    if (tif == nullptr) {
        // libtiff's allocations fail without a report of their own at times:
        // errno still tells.
        if (file->memoryShort || errno == ENOMEM) {
            fail(error, OpenFailure::kNoMemory);
        } else {
            fail(error, OpenFailure::kNotTiff);
            if (error != nullptr) {
                error->reason = refusedByLibtiff(fd, file->size);
            }
        }
        close(fd);
        return TiffHandle();
    }
    file.release();
    // The plain-strip reader reads the file itself.
    TIFFSetFileno(tif, fd);
    return TiffHandle(tif);
}

std::string openErrorReason(const OpenError& error) {
    switch (error.failure) {
        case OpenFailure::kNone:
            break;
        case OpenFailure::kSystem:
            return std::strerror(error.osError);
        case OpenFailure::kNotRegular:
            return fileKind(error.fileType);
        case OpenFailure::kNotTiff:
            return error.reason;
        case OpenFailure::kNoMemory:
            return std::strerror(ENOMEM);
    }
    return "";
}

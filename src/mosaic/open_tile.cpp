#include "mosaic/open_tile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No memory mapping and no strip chopping: plain reads of whole strips are
// the fastest way through uncompressed tiles and change no decoded sample.
constexpr char kTileOpenMode[] = "rmc";

}  // namespace

TiffHandle openTile(const std::string& path) {
    // Non-blocking, so that opening a FIFO cannot wait for a writer; the flag
    // changes nothing for the regular file that is then read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return TiffHandle();
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return TiffHandle();
    }
    // libtiff owns the descriptor once it has opened the file, not before.
    TIFF* tif = TIFFFdOpen(fd, path.c_str(), kTileOpenMode);
    if (tif == nullptr) {
        close(fd);
    }
    return TiffHandle(tif);
}

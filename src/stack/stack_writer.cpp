#include "stack/stack_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

using namespace stack_format;

namespace {

// Trailing IFDs go out in pieces of this many, so memory stays small for any
// page count.
constexpr uint32_t kIfdsPerWrite = 512;

}  // namespace

StackWriter::StackWriter(std::string outputPath, const uint16_t* stack, int32_t stackWidth,
                         int32_t stackLength, int32_t pageCount)
    : outputPath_(std::move(outputPath)),
      stack_(stack),
      layout_(computeStackLayout(stackWidth, stackLength, pageCount)) {
    fd_ = open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    struct stat st;
    removable_ = fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

StackWriter::~StackWriter() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool StackWriter::writeBytes(const void* bytes, uint64_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        // As much per call as the kernel takes: Linux moves at most
        // 0x7FFFF000 bytes in one write, so a stack below 2 GiB goes in one.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, 0x7FFFF000));
        const ssize_t written = write(fd_, p, chunk);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        p += written;
        count -= static_cast<uint64_t>(written);
        filePosition_ += static_cast<uint64_t>(written);
    }
    return true;
}

bool StackWriter::fail() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    removeIncomplete();
    return false;
}

// Only a regular file is ours to remove: an output path naming a device such
// as /dev/full must survive a failed write.
void StackWriter::removeIncomplete() {
    if (removable_) {
        unlink(outputPath_.c_str());
        removable_ = false;
    }
}

bool StackWriter::writeFile() {
    if (fd_ < 0) {
        return false;
    }
    const StackLayout& layout = layout_;

    // Header, first IFD and description: 134 + L bytes in one write.
    std::vector<uint8_t> head;
    head.reserve(layout.dataOffset);
    appendHeader(head);
    appendIfd(head, layout, layout.dataOffset, layout.firstNextIfd);
    head.insert(head.end(), layout.descriptionText.begin(), layout.descriptionText.end());
    if (!writeBytes(head.data(), head.size())) {
        return fail();
    }

    // The pixel data straight from the stack: on this little-endian host its
    // samples are already in the file's byte order.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stack samples are written as held");
    if (layout.pixelBytes > 0 && !writeBytes(stack_, layout.pixelBytes)) {
        return fail();
    }

    if (layout.firstNextIfd != 0 && !writeIfds(2)) {
        return fail();
    }

    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) {
        return fail();
    }
    return true;
}

// The IFDs of pages firstPage..N, each pointing at the next and the last at 0.
bool StackWriter::writeIfds(uint32_t firstPage) {
    const StackLayout& layout = layout_;
    const uint32_t pages = static_cast<uint32_t>(layout.pageCount);
    std::vector<uint8_t> chunk;
    chunk.reserve(size_t{kIfdsPerWrite} * kIfdSize);
    for (uint32_t page = firstPage; page <= pages; ++page) {
        const uint32_t here = static_cast<uint32_t>(filePosition_ + chunk.size());
        const uint32_t strip = layout.dataOffset + (page - 1) * layout.bytesPerPage;
        appendIfd(chunk, layout, strip, page < pages ? here + kIfdSize : 0);
        if (chunk.size() >= size_t{kIfdsPerWrite} * kIfdSize || page == pages) {
            if (!writeBytes(chunk.data(), chunk.size())) {
                return false;
            }
            chunk.clear();
        }
    }
    return true;
}

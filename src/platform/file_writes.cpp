#include "platform/file_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Linux moves at most this many bytes in one write.
constexpr uint64_t kMaxWriteChunk = 0x7FFFF000;
// Uncached writes go in whole pages, from page-aligned memory: that suits
// every block size and keeps them off the pages the cached writes use.
constexpr uint64_t kUncachedAlign = 4096;
// 16 MiB: on this kind of disk 8 MiB writes, two in flight, took 15.1 and 15.7 s
// for 4 GiB, 16 MiB ones 6.0 and 13.5 s, 64 MiB ones 9.7 and 12.4 s.
constexpr uint64_t kStagingBytes = uint64_t{16} << 20;
// Shorter runs of whole blocks are not worth a second kind of write.
constexpr uint64_t kLeastUncached = uint64_t{1} << 20;

uint64_t gUncachedFrom = 0;  // 0: not settled yet

uint64_t uncachedFrom() {
    if (gUncachedFrom == 0) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageBytes = sysconf(_SC_PAGESIZE);
        gUncachedFrom =
            pages > 0 && pageBytes > 0 ? uint64_t(pages) * uint64_t(pageBytes) / 2 : UINT64_MAX;
    }
    return gUncachedFrom;
}

}  // namespace

bool writeAllAt(int fd, const void* bytes, uint64_t count, uint64_t offset, bool inPlace) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min(count, kMaxWriteChunk));
        const ssize_t written =
            inPlace ? write(fd, p, chunk) : pwrite(fd, p, chunk, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        p += written;
        count -= static_cast<uint64_t>(written);
        offset += static_cast<uint64_t>(written);
    }
    return true;
}

bool writePiecesAt(int fd, const struct iovec* pieces, size_t count, uint64_t offset) {
    std::vector<struct iovec> rest(pieces, pieces + count);
    size_t first = 0;
    while (first < rest.size()) {
        const int batch = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
        const ssize_t written = pwritev(fd, rest.data() + first, batch, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        offset += static_cast<uint64_t>(written);
        size_t left = static_cast<size_t>(written);
        while (first < rest.size() && left >= rest[first].iov_len) {
            left -= rest[first].iov_len;
            ++first;
        }
        if (left > 0) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    return true;
}

void setUncachedFrom(uint64_t bytes) {
    gUncachedFrom = std::max<uint64_t>(bytes, 1);
}

uint64_t uncachedBlockBytes() {
    return kStagingBytes;
}

bool goesUncached(uint64_t size) {
    return size >= uncachedFrom();
}

void openUncached(int fd, uint64_t size, int lanes, UncachedWrites& uncached) {
    closeUncached(uncached);
    if (!goesUncached(size)) {
        return;
    }
    openUncachedAnySize(fd, lanes, uncached);
}

void openUncachedAnySize(int fd, int lanes, UncachedWrites& uncached) {
    closeUncached(uncached);
    // A second open file of the same file, unnamed ones included; the first
    // stays cached for the partial blocks, the header and the directories.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (int lane = 0; lane < std::max(lanes, 1); ++lane) {
        uncached.staging.emplace_back(
            static_cast<unsigned char*>(std::aligned_alloc(kUncachedAlign, kStagingBytes)),
            &std::free);
        if (!uncached.staging.back()) {
            uncached.staging.clear();
            return;
        }
    }
    uncached.fd = open(path, O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (uncached.fd < 0) {
        uncached.staging.clear();
    }
}

void closeUncached(UncachedWrites& uncached) {
    if (uncached.fd >= 0) {
        const int saved = errno;
        close(uncached.fd);
        errno = saved;
        uncached.fd = -1;
    }
    uncached.staging.clear();
}

bool writeUncachedAt(int fd, const UncachedWrites& uncached, int lane, const void* bytes,
                     uint64_t count, uint64_t offset, bool& refused) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const uint64_t end = offset + count;
    const uint64_t bodyBegin = (offset + kUncachedAlign - 1) / kUncachedAlign * kUncachedAlign;
    const uint64_t bodyEnd = end / kUncachedAlign * kUncachedAlign;
    if (uncached.fd < 0 || refused || static_cast<size_t>(lane) >= uncached.staging.size() ||
        bodyEnd <= bodyBegin || bodyEnd - bodyBegin < kLeastUncached) {
        return writeAllAt(fd, bytes, count, offset, false);
    }
    if (!writeAllAt(fd, p, bodyBegin - offset, offset, false)) {
        return false;
    }
    uint64_t at = bodyBegin;
    unsigned char* staging = uncached.staging[static_cast<size_t>(lane)].get();
    while (at < bodyEnd && !refused) {
        const size_t chunk = static_cast<size_t>(std::min(bodyEnd - at, kStagingBytes));
        std::memcpy(staging, p + (at - offset), chunk);
        const ssize_t written = pwrite(uncached.fd, staging, chunk, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EINVAL) {
            return false;
        }
        if (written <= 0 || static_cast<uint64_t>(written) % kUncachedAlign != 0) {
            // The file system will not take it, or stopped in a block: the
            // cache takes the rest.
            if (written > 0) {
                at += static_cast<uint64_t>(written);
            }
            refused = true;
            break;
        }
        at += static_cast<uint64_t>(written);
    }
    return writeAllAt(fd, p + (at - offset), end - at, at, false);
}

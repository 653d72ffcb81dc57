#include "stack/zarr_chunk_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

std::string because(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string hiddenPathOf(const std::string& finalPath) {
    const size_t slash = finalPath.rfind('/');
    return finalPath.substr(0, slash + 1) + ".quiltra-" + std::to_string(getpid()) + "-" +
           finalPath.substr(slash + 1);
}

// All of the pieces from `offset` on, through short writes.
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

}  // namespace

bool writeChunkFile(const std::string& root, const std::string& key, const struct iovec* pieces,
                    size_t count, const ChunkWrite& write, std::string& reason) {
    const std::string finalPath = root + "/" + key;
    const std::string partPath = hiddenPathOf(finalPath);
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (write.first ? O_CREAT | O_TRUNC : 0);
    const int fd = open(partPath.c_str(), flags, 0666);
    if (fd < 0) {
        reason = because((write.first ? "cannot create " : "cannot write ") + key, errno);
        if (!write.first) {
            unlink(partPath.c_str());
        }
        return false;
    }
    bool written = true;
    try {
        written = writePiecesAt(fd, pieces, count, write.offset);
    } catch (...) {
        close(fd);
        unlink(partPath.c_str());
        throw;
    }
    uint64_t end = write.offset;
    for (size_t i = 0; i < count; ++i) {
        end += pieces[i].iov_len;
    }
    if (written && write.last && end < write.fileBytes &&
        ftruncate(fd, static_cast<off_t>(write.fileBytes)) != 0) {
        written = false;
    }
    if (!written) {
        reason = because("cannot write " + key, errno);
        close(fd);
        unlink(partPath.c_str());
        return false;
    }
    if (close(fd) != 0) {
        reason = because("cannot write " + key, errno);
        unlink(partPath.c_str());
        return false;
    }
    if (write.last && rename(partPath.c_str(), finalPath.c_str()) != 0) {
        reason = because("cannot rename " + key + " into place", errno);
        unlink(partPath.c_str());
        return false;
    }
    return true;
}

/*
 * Builds one chunk file, over one or more calls, under a hidden per-process name in the chunk's
 * own directory. The first call creates or empties the file, and each call writes its pieces at
 * write.offset. The last call pads the file to fileBytes and renames it over the chunk's name. Any
 * failure closes and removes the hidden file.
 */
#include "stack/zarr_chunk_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_writes.h"

namespace {

std::string because(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// Example: "root/a/b" becomes "root/a/" followed by the fixed prefix, the process id, a dash and
// "b". With no slash, rfind gives npos, and npos + 1 wraps to 0, so the prefix goes before the
// whole name.
std::string hiddenPathOf(const std::string& finalPath) {
    const size_t slash = finalPath.rfind('/');
    return finalPath.substr(0, slash + 1) + ".quiltra-" + std::to_string(getpid()) + "-" +
           finalPath.substr(slash + 1);
}

}  // namespace

bool writeChunkFile(const std::string& root, const std::string& key, const struct iovec* pieces,
                    size_t count, const ChunkWrite& write, std::string& reason) {
    const std::string finalPath = root + "/" + key;
    const std::string partPath = hiddenPathOf(finalPath);
    // Later calls open without O_CREAT, so a hidden file that vanished between calls is an error
    // rather than a fresh empty file. O_NOFOLLOW refuses a symbolic link at the hidden path.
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
    // Only the last call pads, and only when its pieces end short of fileBytes.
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
    // The rename stays within one directory, so a reader sees either the old chunk or the whole
    // new one.
    if (write.last && rename(partPath.c_str(), finalPath.c_str()) != 0) {
        reason = because("cannot rename " + key + " into place", errno);
        unlink(partPath.c_str());
        return false;
    }
    return true;
}

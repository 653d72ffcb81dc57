/*
 * Writes whole files by way of a temporary name and a rename, then syncs the directory; it also
 * reads files whole.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_writes.h"

namespace {

// Gives "a" for "a/b", "/" for "/b", and "." for a bare name: the directory the rename changed.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool syncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    // errno is saved across close, so the caller sees why fsync failed.
    const int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

bool writeFileDurably(const std::string& path, const std::string& bytes) {
    // The pid keeps two processes writing the same record (a requeued task
    // and its ghost) off each other's temporary file.
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool written = writeAllAt(fd, bytes.data(), bytes.size(), 0, false) && fsync(fd) == 0;
    int saved = errno;
    // A failed close also fails the write.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // The rename's errno wins when it is set; otherwise the one from writing or closing is
        // kept.
        saved = errno != 0 ? errno : saved;
        unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    // If only the directory sync fails, the new file is already in place, yet the result is false.
    return syncDirectory(directoryOf(path));
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // Interrupted reads are retried; on any other failure the bytes read so far stay in
        // `bytes`.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

/*
 * Builds a directory output under a random hidden name in the target's parent, then renames it
 * onto the target or removes it. openOutputDirectory sets target and hiddenPath;
 * commitOutputDirectory or abandonOutputDirectory then ends the run and clears hiddenPath. Files
 * inside are written under a per-process hidden name and renamed over their final name.
 */
#include "platform/output_directory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "platform/file_writes.h"

namespace {

constexpr char kOldSuffix[] = "-old";

std::string hiddenName(const std::string& directory) {
    // Seeded once per process from the random device mixed with the pid, so concurrent runs in one
    // parent rarely draw the same 16 hex digits; a clash only costs another try.
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return directory + "/" + kHiddenOutputPrefix + suffix;
}

std::string because(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// True only when lstat reports ENOENT; any other failure, such as EACCES, counts as present and
// sends the commit down the replacing path.
bool isMissing(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string withoutTrailingSlashes(const std::string& path) {
    size_t end = path.size();
    // Stops at one character, so "/" and "///" both give "/", while "out//" gives "out".
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    return path.substr(0, end);
}

std::string parentDirectory(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    // Examples: "out/" trims to "out" and gives "."; "/out" gives "/"; "a/b/c" gives "a/b".
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

bool openOutputDirectory(const std::string& path, OutputDirectory& out, std::string& reason) {
    out = OutputDirectory{};
    out.target = withoutTrailingSlashes(path);
    const std::string parent = parentDirectory(out.target);
    // Only EEXIST, a name already taken, is worth another draw; after 100 tries it gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = hiddenName(parent);
        if (mkdir(name.c_str(), 0777) == 0) {
            out.hiddenPath = name;
            return true;
        }
        if (errno != EEXIST) {
            reason = because("cannot create a directory in " + parent, errno);
            return false;
        }
    }
    reason = "cannot create a directory in " + parent + ": every name tried is taken";
    return false;
}

bool commitOutputDirectory(OutputDirectory& out, std::string& reason) {
    const char* hidden = out.hiddenPath.c_str();
    const char* target = out.target.c_str();
    if (isMissing(out.target)) {
        // Never over a directory that appeared meanwhile: rename(2) would
        // quietly replace an empty one.
        if (renameat2(AT_FDCWD, hidden, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
            out.hiddenPath.clear();
            return true;
        }
        // EINVAL or ENOSYS means the file system or kernel does not support renameat2 with this
        // flag, so plain rename(2) takes its place.
        if (errno != EINVAL && errno != ENOSYS) {
            reason = because("cannot rename the new output into place", errno);
            return false;
        }
        if (rename(hidden, target) != 0) {
            reason = because("cannot rename the new output into place", errno);
            return false;
        }
        out.hiddenPath.clear();
        return true;
    }
    if (renameat2(AT_FDCWD, hidden, AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
        // The old output now has the hidden name.
        removeTree(out.hiddenPath);
        out.hiddenPath.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        reason = because("cannot put the new output in the place of the old", errno);
        return false;
    }
    // Without an exchange, the old output first moves to the hidden name plus "-old", then the new
    // one takes the target.
    const std::string old = out.hiddenPath + kOldSuffix;
    if (rename(target, old.c_str()) != 0) {
        reason = because("cannot move the old output away", errno);
        return false;
    }
    if (rename(hidden, target) != 0) {
        const int error = errno;
        // Tries to put the old output back under the target before reporting the first error.
        rename(old.c_str(), target);
        reason = because("cannot rename the new output into place", error);
        return false;
    }
    out.hiddenPath.clear();
    removeTree(old);
    return true;
}

void abandonOutputDirectory(OutputDirectory& out) {
    if (!out.hiddenPath.empty()) {
        removeTree(out.hiddenPath);
        out.hiddenPath.clear();
    }
}

bool makeDirectories(const std::string& root, const std::string& relative, std::string& reason) {
    size_t at = 0;
    // Walks each prefix ending at a slash or at the end: "a/b" makes root/a, then root/a/b; one
    // that exists (EEXIST) is passed over.
    while (at <= relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        const std::string part = relative.substr(0, slash);
        if (mkdir((root + "/" + part).c_str(), 0777) != 0 && errno != EEXIST) {
            reason = because("cannot create " + part, errno);
            return false;
        }
        at = slash + 1;
    }
    return true;
}

bool writeWholeFileAtomically(const std::string& directory, const std::string& name,
                              const void* bytes, size_t count, std::string& reason) {
    struct iovec whole;
    // A single piece covering the buffer; the bytes are only read, and the cast just fits iovec's
    // pointer type.
    whole.iov_base = const_cast<void*>(bytes);
    whole.iov_len = count;
    return writeWholeFileAtomically(directory, name, &whole, 1, reason);
}

bool writeWholeFileAtomically(const std::string& directory, const std::string& name,
                              const struct iovec* pieces, size_t count, std::string& reason) {
    const std::string finalPath = directory + "/" + name;
    // Named for this process, so processes writing beside one another never
    // share a file that is not yet whole.
    const size_t slash = finalPath.rfind('/');
    // For example, directory "d" and name "x/y.txt" give "d/x/.quiltra-<pid>-y.txt", beside the
    // final file in its own subdirectory.
    const std::string partPath = finalPath.substr(0, slash + 1) + kHiddenOutputPrefix +
                                 std::to_string(getpid()) + "-" + finalPath.substr(slash + 1);
    const int fd =
        open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        reason = because("cannot create " + name, errno);
        return false;
    }
    if (!writePiecesAt(fd, pieces, count, 0)) {
        reason = because("cannot write " + name, errno);
        close(fd);
        unlink(partPath.c_str());
        return false;
    }
    // close can report a write-back error, so it is checked before the file is renamed into place.
    if (close(fd) != 0) {
        reason = because("cannot write " + name, errno);
        unlink(partPath.c_str());
        return false;
    }
    if (rename(partPath.c_str(), finalPath.c_str()) != 0) {
        reason = because("cannot rename " + name + " into place", errno);
        unlink(partPath.c_str());
        return false;
    }
    return true;
}

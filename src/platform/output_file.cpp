#include "platform/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "platform/usable_cpus.h"

namespace {

// A write shared between lanes leaves each at least this much, and its inner
// cuts fall on page boundaries.
constexpr uint64_t kLeastPiece = uint64_t{1} << 20;
constexpr uint64_t kPageBytes = 4096;

int gWriteLanes = 0;  // 0: as writeLanesFor picks

constexpr int kMaxLinkHops = 40;  // as the kernel's own limit on a path
// Hidden, and never taken for a tile or a description file by a later run.
constexpr char kHiddenPrefix[] = ".quiltra-";

bool gUnnamedAllowed = true;

// --- removal of a hidden new file when the run is stopped by a signal ---

char gHiddenPath[PATH_MAX];
volatile sig_atomic_t gHaveHiddenPath = 0;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeHiddenAndDie(int signal) {
    if (gHaveHiddenPath) {
        unlink(gHiddenPath);
    }
    // Die of the same signal, so the status is the usual 128 + signal.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

// The handlers are installed once; the path they remove is swapped with the
// signals blocked, so a handler never sees half a path.
void guardHiddenPath(const std::string& path) {
    static bool installed = false;
    sigset_t block, saved;
    sigemptyset(&block);
    for (const int s : kCleanupSignals) {
        sigaddset(&block, s);
    }
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    if (!installed) {
        for (const int s : kCleanupSignals) {
            struct sigaction old;
            // A signal the caller chose to ignore stays ignored.
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
                continue;
            }
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = removeHiddenAndDie;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
        installed = true;
    }
    if (path.size() < sizeof gHiddenPath) {
        std::memcpy(gHiddenPath, path.c_str(), path.size() + 1);
        gHaveHiddenPath = 1;
    } else {
        gHaveHiddenPath = 0;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void releaseHiddenPath() {
    sigset_t block, saved;
    sigemptyset(&block);
    for (const int s : kCleanupSignals) {
        sigaddset(&block, s);
    }
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    gHaveHiddenPath = 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// --- paths ---

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows the symbolic links of `path` to the file they lead to (which need
// not exist yet). `direct` when that is no regular file, or when a link is
// one of the kernel's descriptor links (/dev/stdout leads to /proc/self/fd/1):
// those name an open file, not a place in a directory.
std::string finalTarget(const std::string& path, bool& direct) {
    direct = false;
    std::string current = path;
    // One look more than links followed: the kernel resolves a chain of
    // exactly kMaxLinkHops links, so its end must still be seen.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0) {
            return current;  // a new file, or one that cannot be reached
        }
        if (!S_ISLNK(st.st_mode)) {
            direct = !S_ISREG(st.st_mode);
            return current;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), link, sizeof link - 1);
        if (length < 0) {
            return current;
        }
        const std::string text(link, static_cast<size_t>(length));
        if (text.rfind("/proc/", 0) == 0 || text.rfind("/dev/fd/", 0) == 0) {
            direct = true;
            return path;
        }
        current = text[0] == '/' ? text : directoryOf(current) + "/" + text;
    }
    return path;  // a loop: opening it fails as it should
}

// Whether the kernel lets this process remove or rename another user's file
// from a sticky directory (CAP_FOWNER in effect). glibc has no wrapper for
// capget; without an answer, only root is taken to have it.
bool overridesFileOwner() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

std::string refusal(int error, const char* hint) {
    return std::string("cannot replace: ") + std::strerror(error) + " (" + hint + ")";
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// A fresh hidden name beside the target for the new file.
std::string hiddenName(const std::string& directory) {
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return directory + "/" + kHiddenPrefix + suffix;
}

int closeKeepingErrno(int fd) {
    const int saved = errno;
    const int result = close(fd);
    errno = saved;
    return result;
}

// Whether the free room the file system reports holds `size` more bytes;
// true when it cannot tell.
bool roomFor(int fd, uint64_t size) {
    struct statvfs vfs;
    if (fstatvfs(fd, &vfs) != 0) {
        return true;
    }
    // A part of a block takes a whole one.
    const uint64_t block = std::max<uint64_t>(vfs.f_frsize, 1);
    return static_cast<uint64_t>(vfs.f_bavail) >= size / block + (size % block != 0);
}

bool reserve(int fd, uint64_t size) {
    if (size == 0) {
        return true;
    }
    // tmpfs keeps files in memory and has no blocks to set aside: reserving
    // there allocates every page of the stack at once, on one thread, before
    // any tile is decoded (about 0.15 s per GB). The room is checked instead,
    // and the writes take the pages as they go, beside the decoding.
    struct statfs fs;
    if (fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        return roomFor(fd, size);
    }
    for (;;) {
        if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EOPNOTSUPP && errno != ENOSYS) {
            return false;
        }
        // A file system that cannot reserve still takes the writes, when it
        // says it has the room for them.
        return roomFor(fd, size);
    }
}

// Links the unnamed file in under a fresh hidden name.
bool linkUnnamed(OutputFile& out) {
    const std::string directory = directoryOf(out.target);
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", out.fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = hiddenName(directory);
        guardHiddenPath(name);
        // AT_EMPTY_PATH needs a capability; the /proc link works for anyone.
        if (linkat(out.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, procPath, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            out.hiddenPath = name;
            return true;
        }
        releaseHiddenPath();
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace

std::string outputTarget(const std::string& path, bool& direct) {
    return finalTarget(path, direct);
}

bool replaceOutputWith(const std::string& prepared, const std::string& path) {
    bool direct = false;
    const std::string target = finalTarget(path, direct);
    if (direct) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && chmod(prepared.c_str(), st.st_mode & 07777) != 0) {
        return false;
    }
    if (rename(prepared.c_str(), target.c_str()) != 0) {
        return false;
    }
    const std::string directory = directoryOf(target);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

void allowUnnamedOutput(bool allowed) {
    gUnnamedAllowed = allowed;
}

bool outputIdentity(const std::string& path, dev_t& device, ino_t& inode) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool outputReplaceable(const std::string& path, std::string& reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ELOOP) {
            reason = refusal(ELOOP, "a loop of symbolic links, or more than the system follows");
            return false;
        }
        return true;
    }
    bool direct = false;
    const std::string target = finalTarget(path, direct);
    if (direct) {
        return true;
    }
    // The check an open for writing would meet, with the effective ids as the
    // open uses them. Other failures (a read-only file system, say) are the
    // open's to report, as they are for a new file.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM)) {
        const int error = errno;
        const char* hint = error == EPERM             ? "the file is immutable"
                           : (st.st_mode & 0222) == 0 ? "the file is read-only"
                                                      : "the file is not writable by this user";
        reason = refusal(error, hint);
        return false;
    }
    // In a sticky directory only the file's owner, the directory's owner or
    // a process with CAP_FOWNER may rename over the file: rename(2) would
    // fail with EPERM once the whole stack is made.
    struct stat dir;
    if (stat(directoryOf(target).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
        st.st_uid != geteuid() && dir.st_uid != geteuid() && !overridesFileOwner()) {
        reason = refusal(EPERM, "the directory is sticky and the file belongs to another user");
        return false;
    }
    return true;
}

OutputOpen openOutput(const std::string& path, uint64_t size, OutputFile& out) {
    out = OutputFile{};
    out.target = finalTarget(path, out.direct);
    if (out.direct) {
        out.fd = open(out.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        return out.fd >= 0 ? OutputOpen::kOpened : OutputOpen::kCannotCreate;
    }

    struct stat st;
    if (stat(out.target.c_str(), &st) == 0) {
        out.keepMode = true;
        out.mode = st.st_mode & 07777;
    } else {
        out.mode = 0666 & ~currentUmask();
    }
    const std::string directory = directoryOf(out.target);
    out.fd = -1;
    if (gUnnamedAllowed) {
        out.fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (out.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return OutputOpen::kCannotCreate;
        }
    }
    if (out.fd < 0) {
        for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
            const std::string name = hiddenName(directory);
            guardHiddenPath(name);
            out.fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (out.fd >= 0) {
                out.hiddenPath = name;
            } else {
                releaseHiddenPath();
                if (errno != EEXIST) {
                    return OutputOpen::kCannotCreate;
                }
            }
        }
        if (out.fd < 0) {
            return OutputOpen::kCannotCreate;
        }
    }
    // A new file gets 0666 less the umask, a replaced one keeps its bits.
    if (fchmod(out.fd, out.mode) != 0) {
        abandonOutput(out);
        return OutputOpen::kCannotCreate;
    }
    if (!reserve(out.fd, size)) {
        abandonOutput(out);
        return OutputOpen::kNoRoom;
    }
    const int lanes =
        gWriteLanes > 0 ? gWriteLanes : writeLanesFor(goesUncached(size), usableCpus());
    openUncached(out.fd, size, lanes, out.uncached);
    if (out.uncached.fd >= 0 && lanes > 1) {
        // The blocks are copied into the writers' own buffers, so the
        // stitch goes on while the disk takes them.
        out.behind.reset(new (std::nothrow) WriteBehind(out.fd, out.uncached.fd, lanes));
        if (out.behind && out.behind->started()) {
            out.uncached.staging.clear();
            return OutputOpen::kOpened;
        }
        out.behind.reset();
    }
    if (lanes > 1) {
        out.lanes.reset(new (std::nothrow) WriteLanes(lanes));
        if (out.lanes && out.lanes->lanes() < 2) {
            out.lanes.reset();
        }
    }
    return OutputOpen::kOpened;
}

int writeLanesFor(bool uncached, int cpus) {
    if (uncached) {
        return 2;
    }
    return cpus >= 4 ? 2 : 1;
}

void setWriteLanes(int lanes) {
    gWriteLanes = lanes;
}

bool writeOutputAt(OutputFile& out, const void* bytes, uint64_t count, uint64_t offset) {
    // A device, a FIFO or a pipe takes the bytes in order, where it is.
    if (out.direct) {
        return writeAllAt(out.fd, bytes, count, offset, true);
    }
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    if (out.behind) {
        return out.behind->write(p, count, offset);
    }
    const int lanes = out.lanes ? out.lanes->lanes() : 1;
    bool refused = false;
    if (lanes < 2 || count < 2 * kLeastPiece) {
        const bool ok = writeUncachedAt(out.fd, out.uncached, 0, p, count, offset, refused);
        if (refused) {
            closeUncached(out.uncached);
        }
        return ok;
    }
    // Through the cache the request is shared out evenly; past it a piece is
    // at most one uncached write, so that the lanes keep the disk busy
    // through a long request. Inner cuts fall on page boundaries, so that no
    // two lanes write into one page and each piece's whole blocks can go
    // past the cache.
    uint64_t piece = std::max((count + uint64_t(lanes) - 1) / uint64_t(lanes), kLeastPiece);
    if (out.uncached.fd >= 0) {
        piece = std::min(piece, uncachedBlockBytes());
    }
    const uint64_t pieces = (count + piece - 1) / piece;
    const uint64_t end = offset + count;
    const auto cut = [&](uint64_t i) {
        if (i == 0) {
            return offset;
        }
        if (i >= pieces) {
            return end;
        }
        return std::max(offset, (offset + i * piece) / kPageBytes * kPageBytes);
    };
    std::vector<char> laneRefused(static_cast<size_t>(lanes), 0);
    const bool ok = out.lanes->run(static_cast<size_t>(pieces), [&](int lane, size_t i) {
        const uint64_t from = cut(i);
        const uint64_t to = cut(i + 1);
        bool mine = laneRefused[static_cast<size_t>(lane)] != 0;
        const bool written =
            writeUncachedAt(out.fd, out.uncached, lane, p + (from - offset), to - from, from, mine);
        laneRefused[static_cast<size_t>(lane)] = mine;
        return written;
    });
    for (const char lane : laneRefused) {
        refused = refused || lane != 0;
    }
    if (refused) {
        closeUncached(out.uncached);
    }
    return ok;
}

bool commitOutput(OutputFile& out) {
    if (out.fd < 0) {
        return false;
    }
    if (out.direct) {
        const int fd = out.fd;
        out.fd = -1;
        return close(fd) == 0;
    }
    if (out.behind && !out.behind->drain()) {
        abandonOutput(out);
        return false;
    }
    out.behind.reset();
    closeUncached(out.uncached);
    if (out.hiddenPath.empty() && !linkUnnamed(out)) {
        abandonOutput(out);
        return false;
    }
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 || rename(out.hiddenPath.c_str(), out.target.c_str()) != 0) {
        abandonOutput(out);
        return false;
    }
    out.hiddenPath.clear();
    releaseHiddenPath();
    return true;
}

void abandonOutput(OutputFile& out) {
    {
        const int saved = errno;
        out.behind.reset();  // no write is left running into the file
        errno = saved;
    }
    closeUncached(out.uncached);
    if (out.fd >= 0) {
        closeKeepingErrno(out.fd);
        out.fd = -1;
    }
    if (!out.hiddenPath.empty()) {
        unlink(out.hiddenPath.c_str());
        out.hiddenPath.clear();
        releaseHiddenPath();
    }
}

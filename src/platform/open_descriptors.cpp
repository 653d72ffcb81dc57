#include "platform/open_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Above this many possible descriptors they are not probed one by one.
constexpr int64_t kMostProbed = 1 << 16;

// The entries of /proc/self/fd, less the one the listing itself holds; -1
// where it cannot be listed (no /proc, or no descriptor left to list it).
int64_t listedDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int64_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            ++count;
        }
    }
    closedir(dir);
    return std::max<int64_t>(count - 1, 0);
}

}  // namespace

int64_t DescriptorRoom::free() const {
    return limit < 0 ? INT64_MAX : std::max<int64_t>(limit - open, 0);
}

DescriptorRoom descriptorRoom() {
    DescriptorRoom room;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        room.limit = static_cast<int64_t>(limit.rlim_cur);
    }
    room.open = listedDescriptors();
    if (room.open < 0) {
        // Every descriptor below the limit asked in turn: also right when
        // none is left to list /proc with.
        room.open = 0;
        const int64_t probed = room.limit < 0 ? kMostProbed : std::min(room.limit, kMostProbed);
        for (int64_t fd = 0; fd < probed; ++fd) {
            if (fcntl(static_cast<int>(fd), F_GETFD) != -1) {
                ++room.open;
            }
        }
    }
    return room;
}

void growDescriptorTable(int64_t count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        count = std::min(count, static_cast<int64_t>(limit.rlim_cur));
    }
    if (count < 2 || count > INT32_MAX) {
        return;
    }
    // A copy of any open descriptor at the highest number wanted, let go at
    // once: the table keeps its size.
    for (int from = 0; from < 3; ++from) {
        const int copy = fcntl(from, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
        if (copy >= 0) {
            close(copy);
            return;
        }
        if (errno != EBADF) {
            return;
        }
    }
}

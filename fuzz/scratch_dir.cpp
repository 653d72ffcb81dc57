/*
 * Creates one private directory on first use, under /dev/shm when it is a writable directory, else
 * under TMPDIR or /tmp, and writes whole input files into it. scratchPrefix builds the directory
 * and registers the exit handler. writeScratchFile records each name so that handler unlinks every
 * file and then the directory.
 */
#include "scratch_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

// Held for the whole process and never destroyed, so both are still there
// when the exit handler runs.
std::set<std::string>& createdNames() {
    static auto* names = new std::set<std::string>;
    return *names;
}

void removeScratchDir() {
    const std::string& prefix = scratchPrefix();
    for (const std::string& name : createdNames()) {
        unlink((prefix + name).c_str());
    }
    // rmdir succeeds only once the directory is empty, so any file not recorded in the set leaves
    // the directory behind.
    rmdir(prefix.c_str());
}

std::string makeScratchDir() {
    std::string base = "/dev/shm";
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
        const char* tmp = std::getenv("TMPDIR");
        base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700.
    std::string templ = base + "/quiltra-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror("quiltra fuzz: mkdtemp");
        std::abort();
    }
    return templ + "/";
}

}  // namespace

const std::string& scratchPrefix() {
    static const auto* prefix = [] {
        auto* p = new std::string(makeScratchDir());
        // Builds the name set now, so the exit handler never constructs it.
        createdNames();
        std::atexit(removeScratchDir);
        return p;
    }();
    return *prefix;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = scratchPrefix() + name;
    createdNames().insert(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("quiltra fuzz: open scratch file");
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as failure too, or the loop could spin forever.
        if (n <= 0) {
            std::perror("quiltra fuzz: write scratch file");
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

void removeScratchFile(const std::string& name) {
    unlink((scratchPrefix() + name).c_str());
}

// quiltra-write-reference: writes BYTES bytes to OUTPUT front to back in
// chunks of one reused, resident buffer (64 MiB unless --chunk says otherwise)
// and closes it: what it costs just to put a stack of that size on this disk.
// The benchmark times the stitcher against it on stacks larger than memory.
//
//   quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--direct]
//
// --fsync also waits for the data to reach the disk before closing, for
// comparison with a writer that syncs its output. --direct writes past the
// page cache (O_DIRECT), as the stitcher writes stacks larger than half the
// memory: what the disk itself takes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int usage() {
    std::fputs("usage: quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--direct]\n",
               stderr);
    return 2;
}

bool parseCount(const char* text, uint64_t low, uint64_t high, uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    const char* bytesText = nullptr;
    uint64_t chunkMib = 64;
    bool sync = false;
    bool direct = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chunk") {
            if (!parseCount(i + 1 < argc ? argv[++i] : nullptr, 1, 1024, chunkMib)) {
                return usage();
            }
        } else if (arg == "--fsync") {
            sync = true;
        } else if (arg == "--direct") {
            direct = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (output == nullptr) {
            output = argv[i];
        } else if (bytesText == nullptr) {
            bytesText = argv[i];
        } else {
            return usage();
        }
    }
    uint64_t total = 0;
    if (output == nullptr || !parseCount(bytesText, 1, UINT64_MAX / 2, total)) {
        return usage();
    }
    const size_t chunk = static_cast<size_t>(chunkMib) << 20;
    // Aligned for O_DIRECT, which wants whole blocks from aligned memory.
    constexpr size_t kBlock = 4096;
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer(
        static_cast<unsigned char*>(std::aligned_alloc(kBlock, chunk)), &std::free);
    if (!buffer) {
        std::fputs("quiltra-write-reference: no memory for the buffer\n", stderr);
        return 1;
    }
    // Written once before the first write, so every write copies resident
    // pages rather than the kernel's zero page.
    for (size_t i = 0; i < chunk; ++i) {
        buffer.get()[i] = static_cast<unsigned char>(i * 7);
    }
    const int fd =
        open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot create %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    uint64_t left = total;
    size_t at = 0;  // a short write resumes inside the chunk
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk - at));
        if (direct && (want % kBlock != 0 || at % kBlock != 0)) {
            // The last partial block goes through the cache.
            direct = false;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
        }
        const ssize_t n = write(fd, buffer.get() + at, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::fprintf(stderr, "quiltra-write-reference: cannot write %s: %s\n", output,
                         n < 0 ? std::strerror(errno) : "no progress");
            close(fd);
            return 1;
        }
        left -= static_cast<uint64_t>(n);
        at = (at + static_cast<size_t>(n)) % chunk;
    }
    if ((sync && fsync(fd) != 0) || close(fd) != 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot finish %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    std::printf("written_bytes %" PRIu64 "\n", total);
    return 0;
}

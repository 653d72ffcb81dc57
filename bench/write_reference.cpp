// quiltra-write-reference: writes BYTES bytes to OUTPUT front to back in
// chunks of one reused, resident buffer (64 MiB unless --chunk says otherwise)
// and closes it: what it costs just to put a stack of that size on this disk.
// The benchmark times the stitcher against it on stacks larger than memory.
//
//   quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--fdatasync]
//                           [--direct] [--inflight N] [--uring] [--reserve]
//
// --chunk is the size of every write (the block), in MiB. --fsync and
// --fdatasync also wait for the data to reach the disk before closing, for
// comparison with a writer that syncs its output. --direct writes past the
// page cache (O_DIRECT), as the stitcher writes stacks larger than half the
// memory: what the disk itself takes. --inflight N keeps N writes in flight
// at once (N threads, each with its own buffer, taking the next chunk in
// turn and writing it at its own offset with pwrite), as the stitcher does
// past the cache. --uring keeps the N writes in flight from one thread
// through io_uring instead (liburing; N is 1 without --inflight): the same
// bytes at the same offsets, each chunk from one of N buffers. --reserve
// allocates the whole file first (fallocate), as the stitcher does, so that
// the writes land inside the file rather than extend it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef QUILTRA_BENCH_URING
#include <liburing.h>
#endif

namespace {

int usage() {
    std::fputs(
        "usage: quiltra-write-reference OUTPUT BYTES [--chunk MIB] [--fsync] [--fdatasync]"
        " [--direct] [--inflight N] [--uring] [--reserve]\n",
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

using Buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;

// Aligned for O_DIRECT, which wants whole blocks from aligned memory.
constexpr size_t kBlock = 4096;

// Written once before the first write, so every write copies resident pages
// rather than the kernel's zero page.
Buffer residentBuffer(size_t bytes) {
    Buffer buffer(static_cast<unsigned char*>(std::aligned_alloc(kBlock, bytes)), &std::free);
    for (size_t i = 0; buffer && i < bytes; ++i) {
        buffer.get()[i] = static_cast<unsigned char>(i * 7);
    }
    return buffer;
}

// [offset, offset + count) from `buffer` with pwrite; a partial last block
// past the cache goes through a second, cached descriptor.
bool writeChunk(int fd, int cachedFd, const unsigned char* buffer, size_t count, uint64_t offset) {
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done;
        const bool whole = want % kBlock == 0;
        const ssize_t n =
            pwrite(whole ? fd : cachedFd, buffer + done, want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The chunks shared out between `inflight` threads, the next to whichever is
// free.
bool writeInFlight(const char* output, int fd, uint64_t total, size_t chunk, uint64_t inflight) {
    const int cachedFd = open(output, O_WRONLY | O_CLOEXEC);
    if (cachedFd < 0) {
        return false;
    }
    const uint64_t chunks = (total + chunk - 1) / chunk;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<Buffer> buffers;
    for (uint64_t i = 0; i < inflight; ++i) {
        buffers.push_back(residentBuffer(chunk));
        if (!buffers.back()) {
            close(cachedFd);
            return false;
        }
    }
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < inflight; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = next++; i < chunks && !failed; i = next++) {
                const uint64_t offset = i * chunk;
                const size_t count = static_cast<size_t>(std::min<uint64_t>(chunk, total - offset));
                if (!writeChunk(fd, cachedFd, buffers[t].get(), count, offset)) {
                    failed = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const int saved = errno;
    close(cachedFd);
    errno = saved;
    return !failed;
}

#ifdef QUILTRA_BENCH_URING
// One chunk on its way through the ring: where it goes, how long it is and
// how much of it the disk has taken.
struct RingSlot {
    uint64_t offset = 0;
    size_t count = 0;
    size_t done = 0;
};

// The same chunks as writeInFlight, from one thread through an io_uring of
// `inflight` entries: each of the `inflight` buffers carries one chunk at a
// time and takes the next as soon as its write completes.
bool writeThroughRing(const char* output, int fd, uint64_t total, size_t chunk, uint64_t inflight) {
    io_uring ring;
    const int setup = io_uring_queue_init(static_cast<unsigned>(inflight), &ring, 0);
    if (setup < 0) {
        std::fprintf(stderr, "quiltra-write-reference: io_uring_setup: %s\n",
                     std::strerror(-setup));
        return false;
    }
    const int cachedFd = open(output, O_WRONLY | O_CLOEXEC);
    std::vector<Buffer> buffers;
    for (uint64_t i = 0; cachedFd >= 0 && i < inflight; ++i) {
        buffers.push_back(residentBuffer(chunk));
        if (!buffers.back()) {
            buffers.clear();
            break;
        }
    }
    if (buffers.empty()) {
        if (cachedFd >= 0) {
            close(cachedFd);
        }
        io_uring_queue_exit(&ring);
        return false;
    }
    const uint64_t chunks = (total + chunk - 1) / chunk;
    uint64_t next = 0;
    uint64_t busy = 0;
    int error = 0;
    std::vector<RingSlot> slots(static_cast<size_t>(inflight));
    const auto queue = [&](size_t s) {
        // Never empty: at most `inflight` writes are queued at once.
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        RingSlot& slot = slots[s];
        io_uring_prep_write(sqe, fd, buffers[s].get() + slot.done,
                            static_cast<unsigned>(slot.count - slot.done), slot.offset + slot.done);
        io_uring_sqe_set_data64(sqe, s);
        ++busy;
    };
    // Gives slot `s` the next chunk; its partial last block goes through the
    // cache at once, as in writeChunk.
    const auto start = [&](size_t s) {
        while (next < chunks && error == 0) {
            RingSlot& slot = slots[s];
            slot.offset = next * chunk;
            slot.count = static_cast<size_t>(std::min<uint64_t>(chunk, total - slot.offset));
            slot.done = 0;
            ++next;
            const size_t whole = slot.count / kBlock * kBlock;
            if (whole < slot.count && !writeChunk(cachedFd, cachedFd, buffers[s].get() + whole,
                                                  slot.count - whole, slot.offset + whole)) {
                error = errno;
                return;
            }
            slot.count = whole;
            if (whole > 0) {
                queue(s);
                return;
            }
        }
    };
    for (size_t s = 0; s < slots.size(); ++s) {
        start(s);
    }
    while (busy > 0) {
        const int submitted = io_uring_submit(&ring);
        if (submitted < 0 && submitted != -EINTR && submitted != -EAGAIN && error == 0) {
            error = -submitted;
        }
        io_uring_cqe* cqe = nullptr;
        const int waited = io_uring_wait_cqe(&ring, &cqe);
        if (waited == -EINTR) {
            continue;
        }
        if (waited < 0) {
            error = -waited;
            break;  // nothing more can be known of the writes
        }
        const size_t s = static_cast<size_t>(io_uring_cqe_get_data64(cqe));
        const int res = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        --busy;
        RingSlot& slot = slots[s];
        if (res == -EINTR || res == -EAGAIN) {
            queue(s);
        } else if (res <= 0) {
            if (error == 0) {
                error = res < 0 ? -res : EIO;
            }
        } else {
            slot.done += static_cast<size_t>(res);
            if (slot.done < slot.count && error == 0) {
                // A short write: the rest goes on, through the cache when it
                // no longer starts on a block.
                if (slot.done % kBlock == 0) {
                    queue(s);
                } else if (!writeChunk(cachedFd, cachedFd, buffers[s].get() + slot.done,
                                       slot.count - slot.done, slot.offset + slot.done)) {
                    error = errno;
                } else {
                    start(s);
                }
            } else {
                start(s);
            }
        }
    }
    close(cachedFd);
    io_uring_queue_exit(&ring);
    errno = error;
    return error == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const char* output = nullptr;
    const char* bytesText = nullptr;
    uint64_t chunkMib = 64;
    bool sync = false;
    bool dataSync = false;
    bool direct = false;
    bool uring = false;
    bool reserveFile = false;
    uint64_t inflight = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chunk") {
            if (!parseCount(i + 1 < argc ? argv[++i] : nullptr, 1, 1024, chunkMib)) {
                return usage();
            }
        } else if (arg == "--fsync") {
            sync = true;
        } else if (arg == "--fdatasync") {
            dataSync = true;
        } else if (arg == "--uring") {
            uring = true;
        } else if (arg == "--reserve") {
            reserveFile = true;
        } else if (arg == "--inflight") {
            if (!parseCount(i + 1 < argc ? argv[++i] : nullptr, 1, 64, inflight)) {
                return usage();
            }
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
#ifndef QUILTRA_BENCH_URING
    if (uring) {
        std::fputs("quiltra-write-reference: built without liburing: no --uring\n", stderr);
        return 1;
    }
#endif
    if (uring && inflight == 0) {
        inflight = 1;
    }
    const size_t chunk = static_cast<size_t>(chunkMib) << 20;
    Buffer buffer = residentBuffer(inflight > 0 ? 0 : chunk);
    if (inflight == 0 && !buffer) {
        std::fputs("quiltra-write-reference: no memory for the buffer\n", stderr);
        return 1;
    }
    const int fd =
        open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot create %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    if (reserveFile && fallocate(fd, 0, 0, static_cast<off_t>(total)) != 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot reserve %s: %s\n", output,
                     std::strerror(errno));
        close(fd);
        return 1;
    }
    if (inflight > 0) {
        bool written = false;
#ifdef QUILTRA_BENCH_URING
        written = uring ? writeThroughRing(output, fd, total, chunk, inflight)
                        : writeInFlight(output, fd, total, chunk, inflight);
#else
        written = writeInFlight(output, fd, total, chunk, inflight);
#endif
        if (!written) {
            std::fprintf(stderr, "quiltra-write-reference: cannot write %s: %s\n", output,
                         std::strerror(errno));
            close(fd);
            return 1;
        }
    }
    uint64_t left = inflight > 0 ? 0 : total;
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
    if ((sync && fsync(fd) != 0) || (dataSync && fdatasync(fd) != 0) || close(fd) != 0) {
        std::fprintf(stderr, "quiltra-write-reference: cannot finish %s: %s\n", output,
                     std::strerror(errno));
        return 1;
    }
    std::printf("written_bytes %" PRIu64 "\n", total);
    return 0;
}

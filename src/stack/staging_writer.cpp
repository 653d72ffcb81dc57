/*
 * Lets several processes write disjoint page ranges of one stack file. prepareStagingFile creates
 * the file at full size with every directory, and each StagingWriter opens it and writes, through
 * one uncached lane, only the blocks wholly inside its byte range. The bytes of its two edge
 * blocks stay in head_ and tail_ instead. Each page's XXH3 is built as its rows arrive in order,
 * or is recomputed in finish from the file, with the edge bytes taken from memory. stagingRange
 * gives every part the same edges from the same block size.
 */
#include "stack/staging_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr uint64_t kLeastBlock = 4096;
constexpr uint32_t kIfdsPerWrite = 512;
constexpr uint64_t kReadChunk = uint64_t{4} << 20;

uint64_t pageOffset(const StackLayout& layout, int32_t page) {
    return layout.dataOffset + uint64_t(page) * layout.bytesPerPage;
}

// Reads count bytes at offset in pieces of at most 4 MiB and retries after EINTR; an end of file
// before count is reached fails with errno set to EIO.
bool readAllAt(int fd, void* bytes, uint64_t count, uint64_t offset) {
    char* p = static_cast<char*>(bytes);
    while (count > 0) {
        const ssize_t got = pread(fd, p, static_cast<size_t>(std::min(count, kReadChunk)),
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        p += got;
        count -= uint64_t(got);
        offset += uint64_t(got);
    }
    return true;
}

// Writes the head bytes and, when page 1's IFD points on, the trailing IFDs in batches of 512, at
// the same offsets StackWriter::writeTrailingIfds uses.
bool writeFrame(int fd, const StackLayout& layout) {
    std::vector<uint8_t> head;
    appendStackHead(head, layout);
    if (!writeAllAt(fd, head.data(), head.size(), 0, false)) {
        return false;
    }
    if (layout.firstNextIfd == 0) {
        return true;
    }
    // The IFDs of pages 2..N after the pixel data, as StackWriter lays them.
    const uint64_t pages = static_cast<uint64_t>(layout.pageCount);
    const uint64_t ifdSize = layout.format.ifdSize();
    uint64_t position = layout.dataOffset + layout.pixelBytes;
    std::vector<uint8_t> chunk;
    for (uint64_t page = 2; page <= pages; ++page) {
        const uint64_t here = position + chunk.size();
        const uint64_t strip = layout.dataOffset + (page - 1) * layout.bytesPerPage;
        appendIfd(chunk, layout, strip, page < pages ? here + ifdSize : 0);
        if (chunk.size() >= size_t{kIfdsPerWrite} * ifdSize || page == pages) {
            if (!writeAllAt(fd, chunk.data(), chunk.size(), position, false)) {
                return false;
            }
            position += chunk.size();
            chunk.clear();
        }
    }
    return true;
}

}  // namespace

// Example with blockSize 4096 and pages spanning 10000..30000: up is 12288, so the head is
// 10000..12288, the tail is 28672..30000, and 12288..28672 goes to the file. A range inside one
// block, 5000..6000, gets headEnd 6000 and tailBegin max(6000, 4096) = 6000, so all of it is head
// and the tail is empty. A begin on a block boundary gives an empty head.
StagingRange stagingRange(const StackLayout& layout, int32_t firstPage, int32_t endPage,
                          uint64_t blockSize) {
    StagingRange range;
    range.begin = pageOffset(layout, firstPage);
    range.end = pageOffset(layout, endPage);
    const uint64_t up = (range.begin + blockSize - 1) / blockSize * blockSize;
    range.headEnd = std::min(range.end, up);
    range.tailBegin = std::max(range.headEnd, range.end / blockSize * blockSize);
    return range;
}

uint64_t stagingBlockSize(int fd) {
    struct stat st;
    // A failed fstat or a negative st_blksize gives 4096. So does 0, which passes the power-of-two
    // test but not the lower bound.
    if (fstat(fd, &st) != 0 || st.st_blksize < 0) {
        return kLeastBlock;
    }
    const uint64_t block = uint64_t(st.st_blksize);
    const bool powerOfTwo = (block & (block - 1)) == 0;
    return powerOfTwo && block >= kLeastBlock && block <= (uint64_t{1} << 30) ? block : kLeastBlock;
}

bool prepareStagingFile(const std::string& path, const StackLayout& layout, uint64_t& blockSize) {
    // O_EXCL makes an existing path a failure, so a leftover file at that path is never reused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    // The full size now, so that no part grows the file; reserved where the
    // file system can, so that no part runs out of room half-way.
    int failed = 0;
    if (ftruncate(fd, static_cast<off_t>(layout.fileSize)) != 0) {
        failed = errno;
    } else if (layout.fileSize > 0 &&
               fallocate(fd, 0, 0, static_cast<off_t>(layout.fileSize)) != 0 &&
               errno != EOPNOTSUPP && errno != ENOSYS) {
        // Never posix_fallocate: where the file system cannot reserve, it
        // writes zeros over the whole stack.
        failed = errno;
    } else if (!writeFrame(fd, layout) || fsync(fd) != 0) {
        // EIO is reported when the failing call left errno at 0.
        failed = errno != 0 ? errno : EIO;
    }
    // blockSize is set even when preparation failed, while the descriptor is still open.
    blockSize = stagingBlockSize(fd);
    if (close(fd) != 0 && failed == 0) {
        failed = errno;
    }
    // The file is removed and errno is set back to the first error, because close and unlink may
    // have changed it.
    if (failed != 0) {
        unlink(path.c_str());
        errno = failed;
        return false;
    }
    return true;
}

// Every per-page vector holds endPage - firstPage entries, indexed by page - firstPage. head_ and
// tail_ start as zeros, sized to the range's share of its two edge blocks.
StagingWriter::StagingWriter(const StackLayout& layout, int32_t firstPage, int32_t endPage,
                             uint64_t blockSize)
    : layout_(layout),
      firstPage_(firstPage),
      endPage_(endPage),
      range_(stagingRange(layout, firstPage, endPage, blockSize)),
      states_(size_t(endPage - firstPage), nullptr),
      nextRow_(size_t(endPage - firstPage), 0),
      hashes_(size_t(endPage - firstPage), 0),
      hashed_(size_t(endPage - firstPage), false) {
    head_.assign(range_.headEnd - range_.begin, '\0');
    tail_.assign(range_.end - range_.tailBegin, '\0');
}

StagingWriter::~StagingWriter() {
    for (XXH3_state_t* state : states_) {
        XXH3_freeState(state);
    }
    closeUncached(uncached_);
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool StagingWriter::open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    // The file must be a regular file of the layout's size. A size mismatch, a non-regular file or
    // a failed fstat reports ESTALE; only a failed open keeps its errno.
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) != layout_.fileSize) {
        error_ = fd_ < 0 ? errno : ESTALE;
        return false;
    }
    // The sink is called from one thread: one lane.
    openUncachedAnySize(fd_, 1, uncached_);
    return true;
}

void StagingWriter::hashRows(int32_t page, int64_t firstRow, const void* bytes, uint64_t count) {
    const size_t index = size_t(page - firstPage_);
    // A page accepts a band only when firstRow equals nextRow_. A band that skips ahead, or one
    // for a page already digested, sets nextRow_ to -1, which no later firstRow matches.
    if (hashed_[index] || nextRow_[index] != firstRow) {
        nextRow_[index] = -1;  // out of order: hashed from the file at the end
        XXH3_freeState(states_[index]);
        states_[index] = nullptr;
        return;
    }
    if (states_[index] == nullptr) {
        states_[index] = XXH3_createState();
        // Without a state the page is left for finish to read back from the file.
        if (states_[index] == nullptr) {
            nextRow_[index] = -1;
            return;
        }
        XXH3_64bits_reset(states_[index]);
    }
    XXH3_64bits_update(states_[index], bytes, count);
    // count is whole rows: with stackWidth 1000, a 20000-byte band advances nextRow_ by 10.
    nextRow_[index] += int64_t(count / (uint64_t(uint32_t(layout_.stackWidth)) * 2));
    // Once every row has passed, the digest is final and the state is freed, so the page needs no
    // read-back.
    if (nextRow_[index] == layout_.stackLength) {
        hashes_[index] = XXH3_64bits_digest(states_[index]);
        hashed_[index] = true;
        XXH3_freeState(states_[index]);
        states_[index] = nullptr;
    }
}

bool StagingWriter::writeRows(int32_t page, int64_t firstRow, const uint16_t* samples,
                              int64_t rows) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stack samples are written as held");
    // Bands outside the part's pages or bytes are refused, so a part never writes another part's
    // blocks.
    if (fd_ < 0 || page < firstPage_ || page >= endPage_) {
        return false;
    }
    const uint64_t rowBytes = uint64_t{static_cast<uint32_t>(layout_.stackWidth)} * 2;
    const uint64_t count = uint64_t(rows) * rowBytes;
    const uint64_t from = pageOffset(layout_, page) + uint64_t(firstRow) * rowBytes;
    const uint64_t to = from + count;
    if (from < range_.begin || to > range_.end) {
        return false;
    }
    hashRows(page, firstRow, samples, count);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(samples);
    // The edges go to memory, the whole blocks to the file.
    if (from < range_.headEnd) {
        const uint64_t upTo = std::min(to, range_.headEnd);
        std::memcpy(&head_[from - range_.begin], bytes, upTo - from);
    }
    if (to > range_.tailBegin) {
        const uint64_t at = std::max(from, range_.tailBegin);
        std::memcpy(&tail_[at - range_.tailBegin], bytes + (at - from), to - at);
    }
    const uint64_t bodyFrom = std::max(from, range_.headEnd);
    const uint64_t bodyTo = std::min(to, range_.tailBegin);
    if (bodyFrom < bodyTo) {
        bool refused = false;
        const bool written = writeUncachedAt(fd_, uncached_, 0, bytes + (bodyFrom - from),
                                             bodyTo - bodyFrom, bodyFrom, refused);
        if (refused) {
            closeUncached(uncached_);
        }
        if (!written) {
            error_ = errno;
            return false;
        }
    }
    return true;
}

bool StagingWriter::hashPageAgain(int fd, int32_t page) {
    // The page as the file holds it, its edges from memory.
    const uint64_t start = pageOffset(layout_, page);
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    if (!state) {
        error_ = ENOMEM;
        return false;
    }
    XXH3_64bits_reset(state.get());
    std::vector<unsigned char> chunk(size_t(std::min(layout_.bytesPerPage, kReadChunk)));
    for (uint64_t at = start; at < start + layout_.bytesPerPage;) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), start + layout_.bytesPerPage - at);
        if (!readAllAt(fd, chunk.data(), n, at)) {
            error_ = errno;
            return false;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t byte = at + i;
            if (byte < range_.headEnd) {
                chunk[i] = static_cast<unsigned char>(head_[byte - range_.begin]);
            } else if (byte >= range_.tailBegin) {
                chunk[i] = static_cast<unsigned char>(tail_[byte - range_.tailBegin]);
            }
        }
        XXH3_64bits_update(state.get(), chunk.data(), n);
        at += n;
    }
    hashes_[size_t(page - firstPage_)] = XXH3_64bits_digest(state.get());
    return true;
}

bool StagingWriter::finish() {
    if (fd_ < 0) {
        return false;
    }
    closeUncached(uncached_);
    const int fd = fd_;
    // fd_ goes to -1 first, so later writeRows and finish calls fail and the destructor does not
    // close the descriptor again.
    fd_ = -1;
    // The data is synced before any page is read back; a failed sync ends finish with its errno.
    if (fdatasync(fd) != 0) {
        error_ = errno;
        close(fd);
        return false;
    }
    bool hashed = true;
    // Rehashing stops at the first page whose read fails, and that page's errno stays in error_.
    for (int32_t page = firstPage_; page < endPage_ && hashed; ++page) {
        if (!hashed_[size_t(page - firstPage_)]) {
            hashed = hashPageAgain(fd, page);
        }
    }
    // A close error is reported only when hashing succeeded, so a failed rehash keeps its own
    // errno in error_.
    if (close(fd) != 0 && hashed) {
        error_ = errno;
        return false;
    }
    return hashed;
}

// Unlike hashPageAgain, this takes the file's bytes alone. For a page that reaches into a part's
// edge blocks, it matches that part's hash only once those edge bytes are in the file.
bool hashStackPage(int fd, const StackLayout& layout, int32_t page, uint64_t& hash) {
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    if (!state) {
        return false;
    }
    XXH3_64bits_reset(state.get());
    const uint64_t start = pageOffset(layout, page);
    std::vector<unsigned char> chunk(size_t(std::min(layout.bytesPerPage, kReadChunk)));
    for (uint64_t at = start; at < start + layout.bytesPerPage;) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), start + layout.bytesPerPage - at);
        if (!readAllAt(fd, chunk.data(), n, at)) {
            return false;
        }
        XXH3_64bits_update(state.get(), chunk.data(), n);
        at += n;
    }
    hash = XXH3_64bits_digest(state.get());
    return true;
}

// Writing one part of a stack into a staging file prepared by the plan:
// the file is at its full size, its header and directories written, and
// each part owns the byte range of its pages. A part writes only the
// file-system blocks wholly inside its range (past the page cache where the
// file system allows); the bytes of the partial blocks at its two ends are
// kept for the finish, so no block is written by two processes. Each page's
// XXH3 is taken as its rows go by.
#pragma once

#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_writes.h"
#include "stack/stack_format.h"

// [begin, end) is the part's; [begin, headEnd) and [tailBegin, end) are its
// partial blocks, [headEnd, tailBegin) its whole ones.
struct StagingRange {
    uint64_t begin = 0;
    uint64_t headEnd = 0;
    uint64_t tailBegin = 0;
    uint64_t end = 0;
};

StagingRange stagingRange(const StackLayout& layout, int32_t firstPage, int32_t endPage,
                          uint64_t blockSize);

// The block size parts split the file on: the file system's preferred one
// when it is a power of two from 4096 on, else 4096.
uint64_t stagingBlockSize(int fd);

// Creates the staging file at `path` (which must not exist) at the stack's
// full size with the header, the first page's directory, the description and
// the trailing directories; false with errno set, and nothing left, on failure.
bool prepareStagingFile(const std::string& path, const StackLayout& layout, uint64_t& blockSize);

class StagingWriter {
public:
    StagingWriter(const StackLayout& layout, int32_t firstPage, int32_t endPage,
                  uint64_t blockSize);
    ~StagingWriter();
    StagingWriter(const StagingWriter&) = delete;
    StagingWriter& operator=(const StagingWriter&) = delete;

    // Opens the existing staging file; false when it is gone or has another size.
    bool open(const std::string& path);
    // Rows of a page of the range, as StackWriter::writeRows takes them.
    bool writeRows(int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows);
    // Syncs and closes the file, then completes the hashes; false on failure.
    bool finish();

    const StagingRange& range() const { return range_; }
    const std::vector<uint64_t>& pageHashes() const { return hashes_; }
    const std::string& head() const { return head_; }
    const std::string& tail() const { return tail_; }
    int error() const { return error_; }

private:
    void hashRows(int32_t page, int64_t firstRow, const void* bytes, uint64_t count);
    bool hashPageAgain(int fd, int32_t page);

    StackLayout layout_;
    int32_t firstPage_;
    int32_t endPage_;
    StagingRange range_;
    std::string path_;
    int fd_ = -1;
    UncachedWrites uncached_;
    std::string head_;
    std::string tail_;
    // Per page: the running hash while its rows come in order, the row it
    // expects next; a page whose rows came otherwise is hashed from the file.
    std::vector<XXH3_state_t*> states_;
    std::vector<int64_t> nextRow_;
    std::vector<uint64_t> hashes_;
    std::vector<bool> hashed_;
    int error_ = 0;
};

// XXH3 of the page's bytes as the open file `fd` holds them; false when
// they cannot be read.
bool hashStackPage(int fd, const StackLayout& layout, int32_t page, uint64_t& hash);

// Writing bytes into the output: through the page cache, or, for a stack far
// larger than what memory holds, past it (O_DIRECT). A stack of tens of
// gigabytes gains nothing from being cached: copying it into the cache costs
// as much as making it, and it pushes the tiles and everything else out.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// All of `count` bytes at `offset`, or, `inPlace` (a FIFO, a device), where
// the file is; false on any failure.
bool writeAllAt(int fd, const void* bytes, uint64_t count, uint64_t offset, bool inPlace);

// All of the pieces, one after the other from `offset` on, through short
// writes; false (errno set, ENOSPC for a write that took nothing) on failure.
bool writePiecesAt(int fd, const struct iovec* pieces, size_t count, uint64_t offset);

using Staging = std::unique_ptr<unsigned char, decltype(&std::free)>;

// The output opened a second time, for writes past the page cache, and the
// aligned memory they go out from, one block per lane that writes
// (write_lanes.h). Closed: every write goes through the cache.
struct UncachedWrites {
    int fd = -1;
    std::vector<Staging> staging;
};

// The size of one uncached write.
uint64_t uncachedBlockBytes();

// Opens the regular file `fd` is open on for uncached writes from `lanes`
// threads when a file of `size` bytes is at least the threshold, where the
// file system allows it.
void openUncached(int fd, uint64_t size, int lanes, UncachedWrites& uncached);
void closeUncached(UncachedWrites& uncached);
// The same whatever the file's size: for a part of a stack made by several
// processes, whose blocks no other process writes.
void openUncachedAnySize(int fd, int lanes, UncachedWrites& uncached);
// Whether a stack of `size` bytes goes past the cache where it can.
bool goesUncached(uint64_t size);

// Writes [offset, offset + count) on `lane`: whole aligned blocks through
// `uncached`, the partial blocks at either end through `fd`, so that no page
// is written both ways. When the file system refuses an uncached write the
// rest goes through the cache and `refused` is set: then the caller closes
// `uncached` once no lane writes. False on any failure.
bool writeUncachedAt(int fd, const UncachedWrites& uncached, int lane, const void* bytes,
                     uint64_t count, uint64_t offset, bool& refused);

// From how many bytes a stack is written past the cache: half the machine's
// memory. For tests.
void setUncachedFrom(uint64_t bytes);

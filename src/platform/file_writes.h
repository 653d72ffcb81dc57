// Writing bytes into the output: through the page cache, or, for a stack far
// larger than what memory holds, past it (O_DIRECT). A stack of tens of
// gigabytes gains nothing from being cached: copying it into the cache costs
// as much as making it, and it pushes the tiles and everything else out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

// All of `count` bytes at `offset`, or, `inPlace` (a FIFO, a device), where
// the file is; false on any failure.
bool writeAllAt(int fd, const void* bytes, uint64_t count, uint64_t offset, bool inPlace);

// The output opened a second time, for writes past the page cache, and the
// aligned memory they go out from. Closed: every write goes through the cache.
struct UncachedWrites {
    int fd = -1;
    std::unique_ptr<unsigned char, decltype(&std::free)> staging{nullptr, &std::free};
};

// Opens the regular file `fd` is open on for uncached writes when a file of
// `size` bytes is at least the threshold, where the file system allows it.
void openUncached(int fd, uint64_t size, UncachedWrites& uncached);
void closeUncached(UncachedWrites& uncached);
// The same whatever the file's size: for a part of a stack made by several
// processes, whose blocks no other process writes.
void openUncachedAnySize(int fd, UncachedWrites& uncached);

// Writes [offset, offset + count): whole aligned blocks through `uncached`,
// the partial blocks at either end through `fd`, so that no page is written
// both ways. A file system that refuses an uncached write gets the rest
// through the cache. False on any failure.
bool writeUncachedAt(int fd, UncachedWrites& uncached, const void* bytes, uint64_t count,
                     uint64_t offset);

// From how many bytes a stack is written past the cache: half the machine's
// memory. For tests.
void setUncachedFrom(uint64_t bytes);

// The fuzz builds' stand-in for the mmap-backed stack memory: the same
// zero-filled block, taken from calloc so that AddressSanitizer knows its
// bounds and reports any sample placed outside the stack.
#include <cstdlib>
#include <utility>

#include "platform/zeroed_memory.h"

bool ZeroedMemory::allocate(size_t bytes) {
    release();
    if (bytes == 0) {
        return true;
    }
    void* block = std::calloc(bytes, 1);
    if (block == nullptr) {
        return false;
    }
    data_ = block;
    size_ = bytes;
    return true;
}

void ZeroedMemory::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

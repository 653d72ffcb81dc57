#include "platform/zeroed_memory.h"

#include <sys/mman.h>

#include <utility>

bool ZeroedMemory::allocate(size_t bytes) {
    release();
    if (bytes == 0) {
        return true;
    }
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return false;
    }
#ifdef MADV_HUGEPAGE
    // Advice only: where the kernel offers no huge pages the block still works.
    madvise(block, bytes, MADV_HUGEPAGE);
#endif
    data_ = block;
    size_ = bytes;
    return true;
}

void ZeroedMemory::release() {
    if (data_ != nullptr) {
        munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
}

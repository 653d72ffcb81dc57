// One zero-filled block of anonymous memory. Pages are supplied by the kernel
// on first touch, so memory that is never written costs nothing, and the block
// is advised for transparent huge pages to keep first touches few.
#pragma once

#include <cstddef>
#include <utility>

class ZeroedMemory {
public:
    ZeroedMemory() = default;
    ~ZeroedMemory() { release(); }
    ZeroedMemory(ZeroedMemory&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    ZeroedMemory& operator=(ZeroedMemory&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ZeroedMemory(const ZeroedMemory&) = delete;
    ZeroedMemory& operator=(const ZeroedMemory&) = delete;

    // False when the memory cannot be had; a size of 0 succeeds with no block.
    bool allocate(size_t bytes);

    void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release();

    void* data_ = nullptr;
    size_t size_ = 0;
};

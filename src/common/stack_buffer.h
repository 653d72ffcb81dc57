// The whole output stack in memory: pageCount pages of stackLength rows of
// stackWidth unsigned 16-bit samples, host byte order, zero-filled at creation.
// Sample (page p, row r, column c) lies at (p * stackLength + r) * stackWidth + c.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zeroed_memory.h"

struct StackBuffer {
    ZeroedMemory memory;  // empty when no tile was taken up
    int32_t stackWidth = 0;
    int32_t stackLength = 0;
    int32_t pageCount = 0;

    uint16_t* samples() { return static_cast<uint16_t*>(memory.data()); }
    const uint16_t* samples() const { return static_cast<const uint16_t*>(memory.data()); }
    // Samples in one page; below 2^31 by the stack size check.
    int64_t pageSamples() const { return int64_t{stackWidth} * stackLength; }
};

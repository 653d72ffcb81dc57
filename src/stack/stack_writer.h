// Writes the StackBuffer as the output stack file, front to back without
// seeking. The file is created (or truncated) at construction; a failure to
// create or write it is reported by writeFile, which then removes the
// incomplete file.
#pragma once

#include <cstdint>
#include <string>

#include "stack/stack_format.h"

class StackWriter {
public:
    // `stack` holds pageCount * stackLength * stackWidth samples (null when
    // there are none) and must stay valid until writeFile returns.
    StackWriter(std::string outputPath, const uint16_t* stack, int32_t stackWidth,
                int32_t stackLength, int32_t pageCount);
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;

    // Writes the whole file and closes it; false when any of it failed.
    bool writeFile();

private:
    bool writeBytes(const void* bytes, uint64_t count);
    bool writeIfds(uint32_t firstPage);
    bool fail();
    void removeIncomplete();

    std::string outputPath_;
    int fd_ = -1;
    bool removable_ = false;
    const uint16_t* stack_;
    StackLayout layout_;
    uint64_t filePosition_ = 0;
};

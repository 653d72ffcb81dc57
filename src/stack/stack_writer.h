// Writes a stack file: begin creates the new file with its whole size
// reserved and writes the header, the first IFD and the description; the
// pixel data follows in bands of rows, each at its own offset, in any order
// (front to back where writesInOrder says so);
// finish adds the trailing IFDs and puts the file in the output's place. Until
// finish succeeds an existing output is untouched, and a writer destroyed
// before that removes what it made.
#pragma once

#include <cstdint>
#include <string>

#include "platform/output_file.h"
#include "stack/stack_format.h"

enum class StackWrite {
    kOk,
    kCannotCreate,  // the output cannot be created or written
    kNoRoom,        // the file system cannot hold the whole stack
};

class StackWriter {
public:
    StackWriter(std::string outputPath, const StackLayout& layout);
    ~StackWriter();
    StackWriter(const StackWriter&) = delete;
    StackWriter& operator=(const StackWriter&) = delete;

    StackWrite begin();
    // `rows` rows of the page from `firstRow` on, stackWidth samples each.
    bool writeRows(int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows);
    bool finish();

    const StackLayout& layout() const { return layout_; }
    // An output that is no regular file (a pipe, a device) takes its bytes
    // front to back only; known once begin has succeeded.
    bool writesInOrder() const { return file_.direct; }
    // The errno of the first call that failed, 0 when none did or the OS
    // gave none; and the file that is replaced, known once begin has run.
    int error() const { return error_; }
    const std::string& target() const { return file_.target; }

private:
    bool writeTrailingIfds();

    std::string outputPath_;
    StackLayout layout_;
    OutputFile file_;
    bool open_ = false;
    int error_ = 0;  // set by whichever thread is writing; read once writing has ended
};

// The whole stack from memory (pageCount * stackLength * stackWidth samples,
// null when there are none) in one go.
StackWrite writeStackFile(const std::string& outputPath, const StackLayout& layout,
                          const uint16_t* samples);

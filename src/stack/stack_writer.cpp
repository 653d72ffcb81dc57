/*
 * Writes a stack file through the platform's output calls. begin opens the output at its full size
 * and writes everything before the pixel data at offset 0. writeRows puts each band of rows at its
 * page's offset plus the row offset. finish appends the IFDs of pages 2..N after the pixel data
 * and commits. open_ marks whether the output is held, so the destructor abandons it only between
 * a successful begin and finish; error_ keeps the errno of the first failure.
 */
#include "stack/stack_writer.h"

#include <cerrno>
#include <utility>
#include <vector>

using namespace stack_format;

namespace {

// Trailing IFDs go out in pieces of this many, so memory stays small for any
// page count.
constexpr uint32_t kIfdsPerWrite = 512;

}  // namespace

StackWriter::StackWriter(std::string outputPath, const StackLayout& layout)
    : outputPath_(std::move(outputPath)), layout_(layout) {}

StackWriter::~StackWriter() {
    if (open_) {
        abandonOutput(file_);
    }
}

StackWrite StackWriter::begin() {
    // Cleared so that a failure for which the OS sets no errno leaves error_ at 0 rather than at
    // an older value.
    errno = 0;
    switch (openOutput(outputPath_, layout_.fileSize, file_)) {
        case OutputOpen::kOpened:
            break;
        case OutputOpen::kNoRoom:
            error_ = errno;
            return StackWrite::kNoRoom;
        case OutputOpen::kCannotCreate:
            error_ = errno;
            return StackWrite::kCannotCreate;
    }
    open_ = true;
    // Header, first IFD and description in one write.
    std::vector<uint8_t> head;
    head.reserve(layout_.dataOffset);
    appendStackHead(head, layout_);
    if (!writeOutputAt(file_, head.data(), head.size(), 0)) {
        error_ = errno;
        abandonOutput(file_);
        open_ = false;
        return StackWrite::kCannotCreate;
    }
    return StackWrite::kOk;
}

bool StackWriter::writeRows(int32_t page, int64_t firstRow, const uint16_t* samples, int64_t rows) {
    // On this little-endian host the samples are already in the file's order.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stack samples are written as held");
    // Example: stackWidth 1000 gives rowBytes 2000, so row 5 of page 2 starts 10000 bytes after
    // pageDataOffset(layout_, 2).
    const uint64_t rowBytes = uint64_t{static_cast<uint32_t>(layout_.stackWidth)} * 2;
    const uint64_t offset = pageDataOffset(layout_, page) + uint64_t(firstRow) * rowBytes;
    if (open_ && writeOutputAt(file_, samples, uint64_t(rows) * rowBytes, offset)) {
        return true;
    }
    // Only the first failure's errno is kept; later failures, including writes after the output
    // was dropped, leave it as it is.
    if (error_ == 0) {
        error_ = errno;
    }
    return false;
}

bool StackWriter::finish() {
    if (!open_) {
        return false;
    }
    // Cleared before anything can fail, so the destructor never abandons an output that finish
    // already committed or abandoned, and a second finish returns false.
    open_ = false;
    // firstNextIfd is 0 when page 1's IFD ends the chain, and then no trailing IFDs are written.
    if ((layout_.firstNextIfd != 0 && !writeTrailingIfds()) || !commitOutput(file_)) {
        if (error_ == 0) {
            error_ = errno;
        }
        abandonOutput(file_);
        return false;
    }
    return true;
}

// The IFDs of pages 2..N, right after the pixel data, each pointing at the
// next and the last at 0.
bool StackWriter::writeTrailingIfds() {
    const uint64_t pages = static_cast<uint64_t>(layout_.pageCount);
    const uint64_t ifdSize = layout_.format.ifdSize();
    uint64_t position = layout_.dataOffset + layout_.pixelBytes;
    std::vector<uint8_t> chunk;
    chunk.reserve(size_t{kIfdsPerWrite} * ifdSize);
    for (uint64_t page = 2; page <= pages; ++page) {
        // The IFD being appended lands at position plus what the chunk already holds. With ifdSize
        // 126 (2 + 10*12 + 4) and pixel data ending at P, page 2's IFD sits at P and points to
        // P+126, and page 3, the last of three, points to 0.
        const uint64_t here = position + chunk.size();
        const uint64_t strip = pageDataOffset(layout_, int64_t(page - 1));
        appendIfd(chunk, layout_, strip, page < pages ? here + ifdSize : 0);
        if (chunk.size() >= size_t{kIfdsPerWrite} * ifdSize || page == pages) {
            if (!writeOutputAt(file_, chunk.data(), chunk.size(), position)) {
                return false;
            }
            position += chunk.size();
            chunk.clear();
        }
    }
    return true;
}

StackWrite writeStackFile(const std::string& outputPath, const StackLayout& layout,
                          const uint16_t* samples) {
    StackWriter writer(outputPath, layout);
    const StackWrite begun = writer.begin();
    if (begun != StackWrite::kOk) {
        return begun;
    }
    const int64_t pageSamples = int64_t{layout.stackWidth} * layout.stackLength;
    // A page of 0 samples writes no rows, since samples may then be null.
    for (int32_t page = 0; page < layout.pageCount && pageSamples > 0; ++page) {
        if (!writer.writeRows(page, 0, samples + page * pageSamples, layout.stackLength)) {
            return StackWrite::kCannotCreate;
        }
    }
    return writer.finish() ? StackWrite::kOk : StackWrite::kCannotCreate;
}

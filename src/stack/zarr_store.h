// Writes a stack as an OME-Zarr image (OME-NGFF 0.4, Zarr v2) while it is
// stitched: rows of each page arrive in ascending bands, pages possibly
// interleaved, and each level of the pyramid is made from the rows of the
// one above as they pass. Memory stays bounded: each page that has begun
// and not ended holds one chunk row per level, plus the row waiting for its
// pair below; a page's buffers go as its last rows are written.
//
// A chunk file is written whole, under a hidden name first and renamed,
// once all its rows are in; edge chunks are written full-size, padded with
// the fill value 0. The whole store is made in a hidden directory beside
// the output and renamed into place by finish (see
// platform/output_directory.h); until then an existing output is untouched,
// and a writer destroyed before finish removes what it made.
//
// One thread at a time.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/output_directory.h"
#include "stack/zarr_layout.h"

enum class ZarrOpen {
    kOk,
    kInvalid,       // the layout cannot be written (checkZarrLayout)
    kRefused,       // the output exists and is no earlier Quiltra output
    kCannotCreate,  // the hidden directory or its metadata cannot be written
};

// Whether the output may be made at `path`: it does not exist, or it is a
// directory that an earlier run wrote (its `.zattrs` marked). False with
// "why" in `reason` otherwise; called before any work, and again by finish.
bool zarrOutputReplaceable(const std::string& path, std::string& reason);

// Writes `.zgroup`, the root `.zattrs` and every level's `.zarray` into the
// existing directory `root`; false with the reason.
bool writeZarrMetadata(const std::string& root, const ZarrLayout& layout, std::string& reason);

class ZarrWriter {
public:
    ZarrWriter(std::string outputPath, const ZarrLayout& layout);
    ~ZarrWriter();
    ZarrWriter(const ZarrWriter&) = delete;
    ZarrWriter& operator=(const ZarrWriter&) = delete;

    ZarrOpen begin();
    // Instead of begin, for one part of a store made in parts: writes the
    // chunks of pages [firstPage, endPage) into the store at `storePath`,
    // which --plan made with its metadata. finish then checks just those
    // pages and leaves the store where it is; nothing removes it on failure.
    ZarrOpen openPart(const std::string& storePath, int64_t firstPage, int64_t endPage);
    // The rows [firstRow, firstRow + rows) of a page, layout.width samples
    // each; within a page, the rows follow on from the last ones given.
    bool writeRows(int64_t page, int64_t firstRow, const uint16_t* samples, int64_t rows);
    // Once every row of every page is in: puts the store in place.
    bool finish();

    // Why the last call failed: "what: why", naming the file in the store.
    const std::string& reason() const { return reason_; }
    // The last failure was for want of memory.
    bool outOfMemory() const { return outOfMemory_; }
    const ZarrLayout& layout() const { return layout_; }

private:
    // A page's open chunk row at one level, and its row waiting for a pair.
    struct PageLevel {
        int64_t nextRow = 0;
        std::vector<uint16_t> chunkRow;  // rows of the open chunk row, width samples each
        std::vector<uint16_t> waiting;   // the even row, halved, until its odd partner comes
    };

    bool acceptRows(int32_t level, int64_t page, const uint16_t* samples, int64_t rows);
    bool passDown(int32_t level, int64_t page, int64_t row, const uint16_t* samples);
    // `rows` rows from `source`, a level's width apart.
    bool writeChunkRow(int32_t level, int64_t page, int64_t chunkRow, int64_t rows,
                       const uint16_t* source);
    bool writeChunk(const std::string& key);  // from chunk_
    bool writeChunkInPlace(const std::string& key, const uint16_t* first, int64_t rowStride,
                           int64_t rows, int64_t columns);
    bool writeMetadata();

    std::string outputPath_;
    ZarrLayout layout_;
    std::vector<ZarrLevel> shapes_;
    std::vector<std::vector<PageLevel>> pages_;  // by level, then page
    std::vector<std::vector<uint16_t>> halved_;  // by level: a row on its way to the next
    std::vector<uint16_t> chunk_;
    std::vector<uint16_t> zeroRow_;     // padding of edge chunks written from pieces
    std::vector<struct iovec> pieces_;  // an uncompressed chunk's rows, in place
    std::vector<unsigned char> compressed_;
    ZSTD_CCtx* zstd_ = nullptr;
    OutputDirectory directory_;
    bool open_ = false;
    std::string partStore_;  // openPart's store; empty for a store of its own
    int64_t firstPage_ = 0;  // the pages finish checks
    int64_t endPage_ = 0;
    std::string reason_;
    bool outOfMemory_ = false;
};

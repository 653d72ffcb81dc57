// Writes a stack as an OME-Zarr image (OME-NGFF 0.4, Zarr v2) while it is
// stitched: rows of each page arrive in ascending bands, pages possibly
// interleaved, and each level of the pyramid is made from the rows of the
// one above as they pass.
//
// An uncompressed level 0 goes straight from the bands into its chunk files,
// each written piece by piece at its offsets under a hidden name and renamed
// once its last rows are in (zarr_chunk_file.h). Every other level, and a
// compressed level 0, is gathered a chunk row per open page and handed to the
// write threads (zarr_chunk_writers.h), which compress and write its chunks
// while the stitch goes on. Memory stays bounded (zarrBufferBytes); a page's
// buffers go back for reuse as its chunk rows are written. Edge chunks are
// full-size, padded with the fill value 0.
//
// The whole store is made in a hidden directory beside the output and
// renamed into place by finish, once every chunk is written (see
// platform/output_directory.h); until then an existing output is untouched,
// a failed write of any chunk fails the next call, and a writer destroyed
// before finish removes what it made.
//
// The public members are called from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/output_directory.h"
#include "platform/write_lanes.h"
#include "stack/zarr_chunk_file.h"
#include "stack/zarr_chunk_writers.h"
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
    // `rows` rows from `samples` into level 0's chunk files of a chunk row,
    // `rowInChunk` rows into it; `last`: they end it.
    bool writeDirect(int64_t page, int64_t chunkRow, int64_t rowInChunk, int64_t rows,
                     const uint16_t* samples, bool last);
    // One chunk's part of that, on `lane`.
    bool writeDirectChunk(size_t lane, const std::string& directory, int64_t column, int64_t rows,
                          const uint16_t* samples, const ChunkWrite& write);
    bool takeWriterFailure();  // false, with the write threads' reason
    bool writeMetadata();

    std::string outputPath_;
    ZarrLayout layout_;
    std::vector<ZarrLevel> shapes_;
    std::vector<std::vector<PageLevel>> pages_;  // by level, then page
    std::vector<std::vector<uint16_t>> halved_;  // by level: a row on its way to the next
    std::vector<uint16_t> zeroRow_;              // padding of level 0's edge chunks
    // Level 0's chunks of a band are shared between the calling thread and a
    // lane where there is a second processor; each lane has its own pieces
    // (a band's rows of one chunk, in place) and failure, read once the
    // lanes are done.
    struct Lane {
        std::vector<struct iovec> pieces;
        std::string reason;
        bool outOfMemory = false;
    };
    std::unique_ptr<WriteLanes> lanes_;  // null: the calling thread alone
    std::vector<Lane> lane_;             // by lane, the calling thread's first
    OutputDirectory directory_;
    bool open_ = false;
    std::string partStore_;  // openPart's store; empty for a store of its own
    int64_t firstPage_ = 0;  // the pages finish checks
    int64_t endPage_ = 0;
    std::unique_ptr<ZarrChunkWriters> writers_;  // null when no level is gathered
    std::string reason_;
    bool outOfMemory_ = false;
};

// One chunk file of an OME-Zarr store, made under a hidden name beside its
// own (".quiltra-PID-" and its name, as writeWholeFileAtomically names its
// files, so processes writing beside one another never share one) in one or
// more writes at their offsets, and renamed to its name once whole: a reader
// never sees part of a chunk.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct ChunkWrite {
    uint64_t offset = 0;  // where the pieces go in the file
    bool first = true;    // the file is created (emptied if it is there)
    // The file is whole after these pieces: it is made `fileBytes` long,
    // zeros past what was written (a hole where the file system keeps one),
    // closed and renamed to its name.
    bool last = true;
    uint64_t fileBytes = 0;
};

// Writes the pieces of chunk `key` (relative to `root`, the store). False
// with "cannot create KEY: why", "cannot write KEY: why" or "cannot rename
// KEY into place: why" in `reason`; the hidden file is then removed.
bool writeChunkFile(const std::string& root, const std::string& key, const struct iovec* pieces,
                    size_t count, const ChunkWrite& write, std::string& reason);

// An OME-Zarr store made in parts (--plan, --part, --finish): the plan
// makes the store with its metadata, each part writes the chunk files of
// its pages at every level (z is never reduced and a chunk is one plane, so
// no chunk file belongs to two parts), and the finish renames it into place.
// A page's checksum is the XXH3 of its chunk files at every level, in key
// order, each file's bytes followed by its length.
#pragma once

#include <cstdint>
#include <string>

#include "stack/zarr_layout.h"

// Creates the directory `path`, which must not exist, with the store's
// metadata; false with the reason, and nothing left, on failure.
bool createZarrStore(const std::string& path, const ZarrLayout& layout, std::string& reason);

// Whether the store at `path` still holds the metadata `layout` gives, byte
// for byte.
bool zarrStoreIntact(const std::string& path, const ZarrLayout& layout);

// Removes the files a writer killed before their rename left among the
// chunk files of pages [firstPage, endPage).
void removeUnfinishedChunks(const std::string& path, const ZarrLayout& layout, int64_t firstPage,
                            int64_t endPage);

// Syncs the store's metadata files and directories (fsync), so that they
// last; false with the reason.
bool syncZarrMetadata(const std::string& path, const ZarrLayout& layout, std::string& reason);

// Makes every chunk file and directory written to the store so far last:
// syncfs(2), one flush of the file system for all of a part's files, where
// an fsync per chunk file costs a flush each; false with the reason.
bool syncZarrStore(const std::string& path, std::string& reason);

// The page's checksum from its chunk files; false with the path of the one
// that is missing or cannot be read in `failed`.
bool hashZarrPage(const std::string& path, const ZarrLayout& layout, int64_t page, uint64_t& hash,
                  std::string& failed);

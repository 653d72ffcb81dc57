// A part's completion record, written once its pages are in the staging file
// and synced: its range, the XXH3 of each of its pages, the bytes of the
// partial blocks at its two ends (which only the finish writes), and the
// damage it met. A part of an OME-Zarr store has no edge bytes, and its
// pages' checksums are of their chunk files (stack/zarr_parts.h). The record ends with the XXH3 of
// what precedes it, so a record cut short or changed is no record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/page_damage.h"
#include "run/stack_plan.h"

struct EdgeBytes {
    uint64_t offset = 0;
    std::string bytes;
};

struct PartRecord {
    std::string fingerprint;  // the plan's
    int32_t part = 0;
    int32_t firstPage = 0;
    int32_t endPage = 0;
    std::vector<uint64_t> pageHashes;  // pages firstPage..endPage-1
    EdgeBytes head;
    EdgeBytes tail;
    DamageList damage;
};

std::string encodeRecord(const PartRecord& record);
// Whether `text` is a sound record of part `part` of `plan`, whose edges
// are where that part's range puts them.
bool decodeRecord(const std::string& text, const StackPlan& plan, int32_t part, PartRecord& record);

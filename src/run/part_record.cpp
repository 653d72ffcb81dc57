/*
 * Writes and reads a part's completion record as lines of text built with PlanTextWriter and read
 * back with PlanTextReader. The last line is the hex XXH3 of everything before the hash.
 * decodeRecord first verifies that hash against the whole text, and only then parses the body
 * against the values the plan expects for that part. Any field that does not match makes the
 * record count as absent.
 */
#include "run/part_record.h"

#include "run/plan_text.h"
#include "stack/stack_format.h"
#include "stack/staging_writer.h"

namespace {

constexpr char kMagic[] = "quiltra-part";

}  // namespace

std::string encodeRecord(const PartRecord& record) {
    PlanTextWriter w;
    w.word(kMagic);
    // The fingerprint is written as a plain word. It must therefore contain no space or newline,
    // or the reader's word match will fail against it.
    w.word(record.fingerprint.c_str());
    w.endLine();
    w.word("part");
    // Each damage entry is written as tile, page, rows and a changed flag of 0 or 1. The number of
    // entries comes first so the reader knows how many lines to expect.
    w.signedNumber(record.part);
    w.word("pages");
    w.signedNumber(record.firstPage);
    w.signedNumber(record.endPage);
    w.endLine();
    w.word("hashes");
    for (const uint64_t hash : record.pageHashes) {
        w.number(hash);
    }
    w.endLine();
    w.word("head");
    w.number(record.head.offset);
    // Edge bytes are written raw after a "N:" length prefix and may contain spaces or newlines.
    // The reader takes them by that count, not by splitting on separators.
    w.bytes(record.head.bytes);
    w.endLine();
    w.word("tail");
    w.number(record.tail.offset);
    w.bytes(record.tail.bytes);
    w.endLine();
    w.word("damage");
    w.number(record.damage.size());
    w.endLine();
    for (const PageDamage& d : record.damage) {
        w.number(d.tile);
        w.signedNumber(d.page);
        w.number(d.rows);
        w.number(d.changed ? 1 : 0);
        w.endLine();
    }
    w.word("check");
    // word("check") followed by word(check) writes "check " and then the hash. Hashing the text
    // plus one space therefore covers exactly the prefix that decodeRecord cuts at checkAt + 6.
    const std::string check = hashText(w.text + " ");
    w.word(check.c_str());
    w.endLine();
    return w.text;
}

bool decodeRecord(const std::string& text, const StackPlan& plan, int32_t part,
                  PartRecord& record) {
    record = PartRecord{};
    // rfind takes the last "check ". That is the real check line even if the raw edge bytes happen
    // to contain the same text. The whole record must equal that prefix, its hash and one final
    // newline, so a record cut short or with anything trailing is refused.
    const size_t checkAt = text.rfind("check ");
    if (checkAt == std::string::npos ||
        text != text.substr(0, checkAt + 6) + hashText(text.substr(0, checkAt + 6)) + "\n") {
        return false;
    }
    const std::string body = text.substr(0, checkAt);
    PlanTextReader r(body);
    int32_t first = 0, end = 0;
    // The page range, and the edge range for a TIFF stack, are worked out from the plan. They are
    // not taken from the record, so a record of the wrong part or of a different plan is refused.
    partPages(plan.stitch.pageCount, plan.parts, part, first, end);
    // A store's part shares no block with another: it has no edge bytes.
    StagingRange range;
    if (!plan.zarr) {
        range = stagingRange(plan.layout(), first, end, plan.blockSize);
    }
    if (!r.word(kMagic) || !r.word(plan.fingerprint.c_str()) || !r.word("part") ||
        !r.boundedNumber(record.part, INT32_MAX) || record.part != part || !r.word("pages") ||
        !r.boundedNumber(record.firstPage, INT32_MAX) ||
        !r.boundedNumber(record.endPage, INT32_MAX) || record.firstPage != first ||
        record.endPage != end || !r.word("hashes")) {
        return false;
    }
    record.fingerprint = plan.fingerprint;
    // The record does not store how many hashes it holds: exactly end - first numbers are read,
    // one per page of the part.
    for (int32_t page = first; page < end; ++page) {
        uint64_t hash = 0;
        if (!r.number(hash)) {
            return false;
        }
        record.pageHashes.push_back(hash);
    }
    uint64_t count = 0;
    // For a store the range stays default-constructed, so the edge offsets and lengths are checked
    // against those default values. The damage count is capped at the number of tiles times one
    // more than the part's page count.
    if (!r.word("head") || !r.number(record.head.offset) ||
        !r.bytes(record.head.bytes, plan.blockSize) || !r.word("tail") ||
        !r.number(record.tail.offset) || !r.bytes(record.tail.bytes, plan.blockSize) ||
        record.head.offset != range.begin ||
        record.head.bytes.size() != range.headEnd - range.begin ||
        record.tail.offset != range.tailBegin ||
        record.tail.bytes.size() != range.end - range.tailBegin || !r.word("damage") ||
        !r.number(count) || count > uint64_t(plan.tiles.size()) * uint64_t(end - first + 1)) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        PageDamage d;
        uint64_t changed = 0;
        // Each tile index must lie within the plan's tile list, and each changed flag must be 0 or
        // 1.
        if (!r.boundedNumber(d.tile, plan.tiles.size() - 1) || !r.signedNumber(d.page) ||
            !r.number(d.rows) || !r.boundedNumber(changed, 1)) {
            return false;
        }
        d.changed = changed != 0;
        record.damage.push_back(d);
    }
    // Anything left after the last damage line, other than spaces and newlines, makes the record
    // unsound.
    return r.atEnd();
}

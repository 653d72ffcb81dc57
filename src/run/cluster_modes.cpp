/*
 * Runs a stack in parts, across separate invocations. writeStackPlan makes a plan directory
 * derived from OUTPUT, holding the encoded plan and either a prepared staging file or an OME-Zarr
 * store. runStackPart stitches one part's page range into that file or store. It then writes a
 * durable record with the part's page hashes and, for the staging file, the bytes at the part's
 * edges. finishStack needs every record: it writes those edges, optionally checks the pages
 * against the hashes, and puts the result in OUTPUT's place. A record is the only sign that a part
 * is done, so a part that fails its check has its record removed and must run again.
 */
#include "run/cluster_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/console.h"
#include "common/exit_status.h"
#include "mosaic/stitch_pages.h"
#include "mosaic/stitch_stall.h"
#include "mosaic/tiff_handle.h"
#include "mosaic/tile_landing.h"
#include "platform/durable_file.h"
#include "platform/file_identity.h"
#include "platform/file_writes.h"
#include "platform/output_directory.h"
#include "platform/output_file.h"
#include "platform/usable_cpus.h"
#include "run/damage_report.h"
#include "run/part_record.h"
#include "run/progress_line.h"
#include "run/stack_plan.h"
#include "run/stitch_into.h"
#include "stack/stack_format.h"
#include "stack/staging_writer.h"
#include "stack/zarr_parts.h"
#include "stack/zarr_store.h"

namespace {

// Standard error: the plan's or OUTPUT's path first.
constexpr char kNotRegular[] =
    "quiltra: %s: a stack made in parts goes into a regular file, not a device or pipe\n";
constexpr char kTooManyParts[] =
    "quiltra: --plan %d: the stack has %d pages, so at most %d parts\n";
constexpr char kPlanFailed[] = "quiltra: %s: cannot write the plan: %s\n";
constexpr char kNoPlan[] =
    "quiltra: %s: no plan for this output (%s): make one with quiltra --plan N\n";
constexpr char kBadPlan[] =
    "quiltra: %s: the plan is damaged or from another version of quiltra: plan again\n";
constexpr char kPartOutside[] = "quiltra: %s: part %d is outside the plan's parts 0 to %d\n";
constexpr char kTileChangedSincePlan[] =
    "quiltra: %s: changed since the plan was made: plan again (quiltra --plan)\n";
constexpr char kStagingGone[] =
    "quiltra: %s: the staging file %s is gone or has another size: plan again\n";
constexpr char kStoreGone[] =
    "quiltra: %s: the store %s is gone or its metadata changed: plan again\n";
constexpr char kChunkUnread[] =
    "quiltra: %s: page %d (part %d) cannot be read back: its record is removed\n";
constexpr char kPartFailed[] = "quiltra: %s: part %d: cannot write its pages: %s\n";
constexpr char kPartsMissing[] = "quiltra: %s: parts not done: %s (of 0 to %d); nothing changed\n";
constexpr char kRerunParts[] =
    "quiltra: run just those again, for example: sbatch --array=%s quiltra-array.sbatch %s; "
    "or quiltra --part K %s for each\n";
constexpr char kPageMismatch[] =
    "quiltra: %s: page %d (part %d) does not match its checksum: its record is removed\n";
constexpr char kFinishFailed[] = "quiltra: %s: cannot put the stack in place: %s\n";
// Standard output.
constexpr char kPlanned[] = "planned %d parts in %s\n";
constexpr char kPartDone[] = "part %d of %d already done\n";

// Turns errno into words. An errno of 0, where no error was set, gets a generic phrase instead.
std::string osWords(int error) {
    return error != 0 ? std::strerror(error) : "the write failed";
}

// Removes the plan directory and what the tool puts in it.
bool removePlanDirectory(const std::string& directory) {
    // The store is removed as a tree with remove_all, since unlink cannot remove directories.
    // Errors from remove_all are ignored; rmdir's result decides success.
    std::error_code ignored;
    std::filesystem::remove_all(storePath(directory), ignored);
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        // A plan directory that does not exist counts as removed, which lets a first plan go
        // ahead.
        return errno == ENOENT;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            unlink((directory + "/" + name).c_str());
        }
    }
    closedir(dir);
    // Succeeds only when the directory itself is gone; any entry left over makes rmdir fail.
    return rmdir(directory.c_str()) == 0;
}

// Reads and checks the plan; a status other than success was reported.
int readPlan(const std::string& outputPath, StackPlan& plan) {
    const std::string directory = planDirectory(outputPath);
    std::string text;
    // A missing or unreadable plan file is reported with the plan directory's path, so the user
    // sees where the plan was looked for.
    if (!readWholeFile(planFilePath(directory), text)) {
        say(stderr, kNoPlan, outputPath.c_str(), directory.c_str());
        return kStatusCannotOpenInput;
    }
    if (!decodePlan(text, plan)) {
        say(stderr, kBadPlan, planFilePath(directory).c_str());
        return kStatusCannotOpenInput;
    }
    return kStatusSuccess;
}

bool readRecord(const std::string& directory, const StackPlan& plan, int32_t part,
                PartRecord& record) {
    std::string text;
    // A record counts only when it both reads and decodes against this plan and part. Anything
    // else is treated as a part not done.
    return readWholeFile(recordPath(directory, part), text) &&
           decodeRecord(text, plan, part, record);
}

// The stitch of a part's pages into `writer`, with the memory bound and
// threads of a plain run; a status other than success was reported.
template <typename Writer>
int stitchPart(Writer& writer, const std::string& outputPath, int32_t part, const StackPlan& plan,
               uint64_t pageBytes, bool quiet, DamageList& damage, StitchStatus& stitched) {
    const StitchPlan& stitch = plan.stitch;
    const TiffWarningsOff warningsOff;
    StitchMemory memory;
    memory.workers = stallThreads(usableCpus());
    // The width of the first tile's first page sizes the stitch memory. A tile with no pages gives
    // a width of 1, so the reservation still gets a nonzero width.
    if (!reserveStitchMemory(stitch,
                             stitch.tiles.front().pages.empty()
                                 ? 1
                                 : stitch.tiles.front().pages.front().header.width,
                             memory)) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    stitched = stitchInto(writer, stitch, plan.tiles, memory, false, pageBytes, quiet, damage);
    if (stitched == StitchStatus::kNoMemory) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    if (stitched == StitchStatus::kNoDescriptors) {
        say(stderr, kPartFailed, outputPath.c_str(), part, "too few file descriptors (ulimit -n)");
        return kStatusCannotOpenInput;
    }
    return kStatusSuccess;
}

// The part's pages into the staging file; the record's hashes and edges.
int stitchStagingPart(const std::string& outputPath, int32_t part, const StackPlan& plan,
                      bool quiet, PartRecord& record) {
    const std::string directory = planDirectory(outputPath);
    const StitchPlan& stitch = plan.stitch;
    const StackLayout layout = plan.layout();
    // The writer covers only the pages from firstPage to endPage of the shared staging file, which
    // runStackPart has already narrowed to this part.
    StagingWriter writer(layout, stitch.firstPage, stitch.endPage, plan.blockSize);
    if (!writer.open(stagingPath(directory))) {
        say(stderr, kStagingGone, outputPath.c_str(), stagingPath(directory).c_str());
        return kStatusOutputFailed;
    }
    StitchStatus stitched = StitchStatus::kDone;
    if (const int status = stitchPart(writer, outputPath, part, plan, layout.bytesPerPage, quiet,
                                      record.damage, stitched);
        status != kStatusSuccess) {
        return status;
    }
    // The record only once the part's bytes are on disk and the file closed.
    if (stitched != StitchStatus::kDone || !writer.finish()) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kPartFailed, outputPath.c_str(), part, osWords(writer.error()).c_str());
        return kStatusOutputFailed;
    }
    // The hashes and the edge bytes come from the writer only after finish succeeded. The edges
    // carry their offsets, so finishStack can write them at those offsets.
    record.pageHashes = writer.pageHashes();
    record.head = {writer.range().begin, writer.head()};
    record.tail = {writer.range().tailBegin, writer.tail()};
    return kStatusSuccess;
}

// The chunk files of the part's pages into the store, every level of them,
// synced; the record's hashes read back from them.
int stitchStorePart(const std::string& outputPath, int32_t part, const StackPlan& plan, bool quiet,
                    PartRecord& record) {
    const std::string store = storePath(planDirectory(outputPath));
    const StitchPlan& stitch = plan.stitch;
    const ZarrLayout layout = plan.zarrLayout();
    // The store's metadata must still match the plan's layout before any chunk of this part is
    // written.
    if (!zarrStoreIntact(store, layout)) {
        say(stderr, kStoreGone, outputPath.c_str(), store.c_str());
        return kStatusOutputFailed;
    }
    // A run of this part that was killed may have left chunk files that
    // never reached their names; every chunk of the part is written again.
    removeUnfinishedChunks(store, layout, stitch.firstPage, stitch.endPage);
    ZarrWriter writer(outputPath, layout);
    // A failed openPart skips the stitch but still reaches the shared error report below.
    const bool opened = writer.openPart(store, stitch.firstPage, stitch.endPage) == ZarrOpen::kOk;
    StitchStatus stitched = StitchStatus::kDone;
    if (opened) {
        // For example, 1000 by 800 gives 1000*800*2 = 1,600,000 bytes per page.
        const uint64_t pageBytes = uint64_t(layout.width) * uint64_t(layout.height) * 2;
        if (const int status = stitchPart(writer, outputPath, part, plan, pageBytes, quiet,
                                          record.damage, stitched);
            status != kStatusSuccess) {
            return status;
        }
    }
    std::string why;
    // The order matters: finish runs only after a successful open and stitch, and the store is
    // synced only after the writer finished.
    if (!opened || stitched != StitchStatus::kDone || !writer.finish() ||
        !syncZarrStore(store, why)) {
        if (writer.outOfMemory()) {
            say(stderr, "%s", message::kOutOfMemory);
            return kStatusOutOfMemory;
        }
        // A sync failure has already filled why. Otherwise the writer's reason is used, or a
        // generic phrase when it has none.
        if (why.empty()) {
            why = writer.reason().empty() ? "the write failed" : writer.reason();
        }
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kPartFailed, outputPath.c_str(), part, why.c_str());
        return kStatusOutputFailed;
    }
    // The hashes are read back from the synced chunk files, so the record describes what the store
    // holds on disk.
    for (int32_t page = stitch.firstPage; page < stitch.endPage; ++page) {
        uint64_t hash = 0;
        std::string failed;
        if (!hashZarrPage(store, layout, page, hash, failed)) {
            const int error = errno;
            say(stdout, "%s", message::kOutputWrite);
            say(stderr, kPartFailed, outputPath.c_str(), part,
                ("cannot read back " + failed + ": " + osWords(error)).c_str());
            return kStatusOutputFailed;
        }
        record.pageHashes.push_back(hash);
    }
    return kStatusSuccess;
}

// The damage of every part in tile order, then page order, as one run has it;
// whether there was any.
bool reportPartsDamage(const StackPlan& plan, const std::vector<PartRecord>& records) {
    DamageList damage;
    for (const PartRecord& record : records) {
        damage.insert(damage.end(), record.damage.begin(), record.damage.end());
    }
    // A stable sort keeps entries with the same tile and page in part order.
    std::stable_sort(damage.begin(), damage.end(), [](const PageDamage& a, const PageDamage& b) {
        return a.tile != b.tile ? a.tile < b.tile : a.page < b.page;
    });
    return reportDamage(plan.tiles, plan.stitch, damage);
}

// The finish of an OME-Zarr store, every record there: its chunk files
// checked against the records with `verify`, then the store renamed into
// OUTPUT's place with the rules of a single run's store.
int finishStore(const std::string& outputPath, const StackPlan& plan,
                const std::vector<PartRecord>& records, bool verify) {
    const std::string directory = planDirectory(outputPath);
    const std::string store = storePath(directory);
    const ZarrLayout layout = plan.zarrLayout();
    if (!zarrStoreIntact(store, layout)) {
        say(stderr, kStoreGone, outputPath.c_str(), store.c_str());
        return kStatusOutputFailed;
    }
    std::string missing;
    // With verify off this loop does not run, and every record is trusted as it stands.
    for (size_t k = 0; verify && k < records.size(); ++k) {
        const PartRecord& record = records[k];
        bool partMatches = true;
        // A part stops checking at its first bad page. Its record is unlinked, so the next run of
        // that part stitches it again instead of finding it done.
        for (int32_t page = record.firstPage; partMatches && page < record.endPage; ++page) {
            uint64_t hash = 0;
            std::string failed;
            if (!hashZarrPage(store, layout, page, hash, failed)) {
                // Pages are reported counting from 1, so page index 0 prints as page 1.
                say(stderr, kChunkUnread, failed.c_str(), page + 1, int(k));
                partMatches = false;
            } else if (hash != record.pageHashes[size_t(page - record.firstPage)]) {
                say(stderr, kPageMismatch, store.c_str(), page + 1, int(k));
                partMatches = false;
            }
        }
        if (!partMatches) {
            unlink(recordPath(directory, int32_t(k)).c_str());
            missing += (missing.empty() ? "" : ",") + std::to_string(k);
        }
    }
    // The failing parts are listed with commas, such as 0,3, the form the sbatch --array example
    // takes.
    if (!missing.empty()) {
        say(stderr, kRerunParts, missing.c_str(), outputPath.c_str(), outputPath.c_str());
        return kStatusOutputFailed;
    }
    std::string reason;
    // Whether OUTPUT may be replaced is checked only after every page has passed.
    if (!zarrOutputReplaceable(outputPath, reason)) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, message::kOutputRefused, outputPath.c_str(), reason.c_str());
        return kStatusOutputFailed;
    }
    OutputDirectory out;
    out.target = withoutTrailingSlashes(outputPath);
    // The store itself is the new directory the commit puts in OUTPUT's place.
    out.hiddenPath = store;
    if (!commitOutputDirectory(out, reason)) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kFinishFailed, outputPath.c_str(), reason.c_str());
        return kStatusOutputFailed;
    }
    // The parent is synced after the commit, so that the new entry lasts.
    syncDirectory(parentDirectory(out.target));
    // The plan directory goes only after the commit. A failure to remove it does not change the
    // status.
    removePlanDirectory(directory);
    return reportPartsDamage(plan, records) ? kStatusDamagedTiles : kStatusSuccess;
}

}  // namespace

// Only plain digits are accepted, at most 10 of them, so stoll cannot throw. A sign, a space or an
// empty string is refused. For example, 2147483648 has 10 digits but is above INT32_MAX, so it is
// refused.
bool readPartNumber(const std::string& text, int32_t& number) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long long value = std::stoll(text);
    if (value > INT32_MAX) {
        return false;
    }
    number = static_cast<int32_t>(value);
    return true;
}

int writeStackPlan(const std::string& outputPath, const TileList& tiles, const StitchPlan& checked,
                   const StackMetadata& metadata, bool bigTiff,
                   const std::optional<ZarrLayout>& zarr, int32_t parts) {
    bool direct = false;
    // A store's OUTPUT was checked as a single run checks it.
    if (!zarr) {
        // outputTarget sets direct when OUTPUT leads to something other than a regular or new
        // file. A staging file is only ever put in a regular file's place.
        outputTarget(outputPath, direct);
    }
    if (direct) {
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kNotRegular, outputPath.c_str());
        return kStatusOutputFailed;
    }
    // The number of parts must be from 1 up to the page count, so for example 10 pages allow at
    // most 10 parts.
    if (!checked.haveStack || parts < 1 || parts > checked.pageCount) {
        say(stderr, kTooManyParts, parts, checked.pageCount, checked.pageCount);
        return kStatusUsageOrUnsupported;
    }
    const std::string directory = planDirectory(outputPath);
    // A plan made before is replaced whole: its records belong to it alone.
    if (!removePlanDirectory(directory) || mkdir(directory.c_str(), 0777) != 0) {
        // errno is saved before say() runs.
        const int error = errno;
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kPlanFailed, directory.c_str(), std::strerror(error));
        return kStatusOutputFailed;
    }
    StackPlan plan;
    plan.parts = parts;
    plan.tiles = tiles;
    plan.stitch = checked;
    plan.bigTiff = bigTiff;
    plan.setMetadata(metadata);
    std::string why;
    bool prepared = false;
    if (zarr) {
        plan.setZarrLayout(*zarr);
        plan.blockSize = 4096;  // unused: a store's parts share no file
        // The store's metadata lasts before the plan that names it.
        prepared = createZarrStore(storePath(directory), *zarr, why) &&
                   syncZarrMetadata(storePath(directory), *zarr, why);
    } else {
        // A staging file is prepared for the whole layout, with plan.blockSize passed along.
        prepared = prepareStagingFile(stagingPath(directory), plan.layout(), plan.blockSize);
    }
    // The plan file is written last and durably, after its staging file or store was prepared.
    if (!prepared || !writeFileDurably(planFilePath(directory), encodePlan(plan))) {
        const int error = errno;
        // On failure nothing of the half-made plan is left behind.
        removePlanDirectory(directory);
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kPlanFailed, directory.c_str(),
            !prepared && zarr ? why.c_str() : osWords(error).c_str());
        return kStatusOutputFailed;
    }
    say(stdout, kPlanned, parts, directory.c_str());
    return kStatusSuccess;
}

int runStackPart(const std::string& outputPath, int32_t part, bool quiet) {
    StackPlan plan;
    if (const int status = readPlan(outputPath, plan); status != kStatusSuccess) {
        return status;
    }
    if (part >= plan.parts) {
        say(stderr, kPartOutside, outputPath.c_str(), part, plan.parts - 1);
        return kStatusUsageOrUnsupported;
    }
    const std::string directory = planDirectory(outputPath);
    PartRecord record;
    // An existing valid record makes a rerun of the part a no-op. finishStack removes a record
    // precisely to force the part to run again.
    if (readRecord(directory, plan, part, record)) {
        say(stdout, kPartDone, part, plan.parts);
        return kStatusSuccess;
    }
    // Each tile's identity is compared with the one taken when the plan was made. A changed or
    // missing tile stops the part before anything is written.
    for (const TilePlan& tile : plan.stitch.tiles) {
        const std::string& path = plan.tiles[tile.cell];
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || fileIdentity(st) != tile.checked) {
            say(stderr, kTileChangedSincePlan, path.c_str());
            return kStatusCannotOpenInput;
        }
    }
    StitchPlan& stitch = plan.stitch;
    // The plan's stitch covers the whole stack. Narrowing firstPage and endPage here makes both
    // the stitch and the record cover this part only.
    partPages(stitch.pageCount, plan.parts, part, stitch.firstPage, stitch.endPage);
    // The record is reset, because readRecord may have failed after partly filling it.
    record = PartRecord{};
    const int stitched = plan.zarr ? stitchStorePart(outputPath, part, plan, quiet, record)
                                   : stitchStagingPart(outputPath, part, plan, quiet, record);
    if (stitched != kStatusSuccess) {
        return stitched;
    }
    record.fingerprint = plan.fingerprint;
    record.part = part;
    record.firstPage = stitch.firstPage;
    record.endPage = stitch.endPage;
    // The record is written durably and only after the part's pages are written, so its presence
    // means the part is done.
    if (!writeFileDurably(recordPath(directory, part), encodeRecord(record))) {
        const int error = errno;
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kPartFailed, outputPath.c_str(), part, std::strerror(error));
        return kStatusOutputFailed;
    }
    // The damage is the finish's to report in the stack's status; here it
    // goes to the part's own log, and the part has done its work.
    reportDamage(plan.tiles, stitch, record.damage);
    return kStatusSuccess;
}

int finishStack(const std::string& outputPath, bool verify) {
    StackPlan plan;
    if (const int status = readPlan(outputPath, plan); status != kStatusSuccess) {
        return status;
    }
    const std::string directory = planDirectory(outputPath);
    std::vector<PartRecord> records(size_t(plan.parts));
    std::string missing;
    // Every record is read before anything is written. One missing part stops the finish with the
    // staging file and OUTPUT untouched.
    for (int32_t part = 0; part < plan.parts; ++part) {
        if (!readRecord(directory, plan, part, records[size_t(part)])) {
            missing += (missing.empty() ? "" : ",") + std::to_string(part);
        }
    }
    if (!missing.empty()) {
        // The missing parts are listed twice: with spaces in the first message, and with commas in
        // the sbatch --array example.
        std::string listed = missing;
        std::replace(listed.begin(), listed.end(), ',', ' ');
        say(stderr, kPartsMissing, outputPath.c_str(), listed.c_str(), plan.parts - 1);
        say(stderr, kRerunParts, missing.c_str(), outputPath.c_str(), outputPath.c_str());
        return kStatusOutputFailed;
    }
    if (plan.zarr) {
        return finishStore(outputPath, plan, records, verify);
    }
    const StackLayout layout = plan.layout();
    const std::string staging = stagingPath(directory);
    const int fd = open(staging.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    // The size must equal layout.fileSize exactly, or the file is refused.
    if (fd < 0 || fstat(fd, &st) != 0 || uint64_t(st.st_size) != layout.fileSize) {
        if (fd >= 0) {
            close(fd);
        }
        say(stderr, kStagingGone, outputPath.c_str(), staging.c_str());
        return kStatusOutputFailed;
    }
    bool written = true;
    // The && chain skips every write after the first one that fails, and leaves written false.
    for (const PartRecord& record : records) {
        written = written &&
                  writeAllAt(fd, record.head.bytes.data(), record.head.bytes.size(),
                             record.head.offset, false) &&
                  writeAllAt(fd, record.tail.bytes.data(), record.tail.bytes.size(),
                             record.tail.offset, false);
    }
    // The edges written above are synced before any page is checked or the file replaces OUTPUT.
    written = written && fdatasync(fd) == 0;
    int error = errno;
    bool matches = true;
    for (size_t k = 0; verify && written && k < records.size(); ++k) {
        const PartRecord& record = records[k];
        bool partMatches = true;
        for (int32_t page = record.firstPage; page < record.endPage; ++page) {
            uint64_t hash = 0;
            // A page that cannot be read is a failure of the finish, not a mismatch, so its part's
            // record stays.
            if (!hashStackPage(fd, layout, page, hash)) {
                written = false;
                error = errno;
                break;
            }
            if (hash != record.pageHashes[size_t(page - record.firstPage)]) {
                say(stderr, kPageMismatch, staging.c_str(), page + 1, int(k));
                partMatches = false;
                break;
            }
        }
        if (!partMatches) {
            unlink(recordPath(directory, int32_t(k)).c_str());
            missing += (missing.empty() ? "" : ",") + std::to_string(k);
            matches = false;
        }
    }
    close(fd);
    // Mismatches are reported only when every write and read succeeded; otherwise the failure
    // message below is used.
    if (written && !matches) {
        say(stderr, kRerunParts, missing.c_str(), outputPath.c_str(), outputPath.c_str());
        return kStatusOutputFailed;
    }
    if (!written || !replaceOutputWith(staging, outputPath)) {
        // When the writes succeeded, errno comes from replaceOutputWith. Otherwise it is the one
        // saved at the failed write, sync or read.
        error = written ? errno : error;
        say(stdout, "%s", message::kOutputWrite);
        say(stderr, kFinishFailed, outputPath.c_str(), osWords(error).c_str());
        return kStatusOutputFailed;
    }
    // The plan directory is removed only once the staging file is in OUTPUT's place.
    removePlanDirectory(directory);
    // This warning appears only for layouts of two or more pages whose allIfdsFit is false.
    if (!layout.allIfdsFit && layout.pageCount >= 2) {
        say(stderr, message::kOnlyFirstIfd, layout.pageCount);
    }
    // Damage does not stop the finish; it only turns the exit status into kStatusDamagedTiles.
    return reportPartsDamage(plan, records) ? kStatusDamagedTiles : kStatusSuccess;
}

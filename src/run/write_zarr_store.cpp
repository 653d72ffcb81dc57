/*
 * Runs the stitch with an OME-Zarr writer as its sink and turns each way the store can fail into
 * printed messages and an exit status. The writer is opened with begin before any stitching, is
 * fed pages by stitchInto, and is closed with finish only when the stitch ends in kDone. An open
 * failure of kCannotCreate and any later store failure share reportStoreFailure.
 */
#include "run/write_zarr_store.h"

#include "common/console.h"
#include "common/exit_status.h"
#include "platform/open_descriptors.h"
#include "run/progress_line.h"
#include "run/stitch_into.h"
#include "stack/zarr_store.h"

namespace {

// Running out of memory takes precedence over the writer's reason and prints to stderr only.
// Otherwise the output-write message goes to stdout, and the reason goes to stderr, or a generic
// one when the writer gave none.
int reportStoreFailure(const std::string& outputPath, const ZarrWriter& writer) {
    if (writer.outOfMemory()) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    say(stdout, "%s", message::kOutputWrite);
    say(stderr, reason::kOutputFailed, outputPath.c_str(),
        writer.reason().empty() ? "the write failed" : writer.reason().c_str());
    return kStatusOutputFailed;
}

}  // namespace

int writeZarrStore(const std::string& outputPath, const TileList& tiles, const StitchPlan& plan,
                   const ZarrLayout& layout, StitchMemory& memory, bool quiet, DamageList& damage) {
    ZarrWriter writer(outputPath, layout);
    switch (writer.begin()) {
        case ZarrOpen::kOk:
            break;
        case ZarrOpen::kRefused:
            say(stdout, "%s", message::kOutputWrite);
            say(stderr, message::kOutputRefused, outputPath.c_str(), writer.reason().c_str());
            return kStatusOutputFailed;
        case ZarrOpen::kInvalid:
            say(stderr, "quiltra: %s: %s\n", outputPath.c_str(), writer.reason().c_str());
            return kStatusUsageOrUnsupported;
        case ZarrOpen::kCannotCreate:
            return reportStoreFailure(outputPath, writer);
    }
    // Each side is taken as 32-bit unsigned and multiplied in 64 bits at two bytes per sample, so
    // width times length times 2 cannot overflow.
    const uint64_t pageBytes = uint64_t{static_cast<uint32_t>(plan.stackWidth)} *
                               static_cast<uint32_t>(plan.stackLength) * 2;
    // The store takes a page's rows in order, pages in any order, on this
    // thread: the stitch's sink is called from its calling thread alone.
    const StitchStatus stitched =
        stitchInto(writer, plan, tiles, memory, false, pageBytes, quiet, damage);
    // A shortage from the stitch is printed by reportStitchShortage and returns its status before
    // the store is touched again.
    if (const int status = reportStitchShortage(stitched); status != kStatusSuccess) {
        return status;
    }
    // The || short-circuit calls finish only after a finished stitch, so an unfinished stitch
    // never closes the store as complete.
    if (stitched != StitchStatus::kDone || !writer.finish()) {
        return reportStoreFailure(outputPath, writer);
    }
    return kStatusSuccess;
}

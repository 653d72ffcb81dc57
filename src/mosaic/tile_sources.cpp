#include "mosaic/tile_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mosaic/open_tile.h"
#include "mosaic/page_header.h"
#include "mosaic/recheck_tile.h"

namespace {

// The page of an open tile as planned; false when it is no longer there or
// no longer the same.
bool selectPage(TIFF* tif, const PagePlan& page) {
    if (tif == nullptr || !TIFFSetSubDirectory(tif, page.directoryOffset)) {
        return false;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    return TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
           TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) && width == page.header.width &&
           height == page.header.height;
}

// The page's header and reader as the check pass found them, with the size
// of the file as it is open now. A tile put in place of the checked one
// since is read as the file it now is: its header is read afresh (its size
// is the checked page's, as selectPage made sure).
PageHeader headerToRead(const TileSource& source, const PagePlan& page) {
    if (!source.checked) {
        return readPageHeader(source.tif, page.header.width, page.header.height);
    }
    PageHeader header = page.header;
    header.fileBytes = source.fileBytes;
    return header;
}

// Pages that plainRunOffset found to be runs of the file's bytes.
bool allPagesPlain(const TilePlan& tile) {
    return std::all_of(tile.pages.begin(), tile.pages.end(),
                       [](const PagePlan& page) { return page.plainOffset != 0; });
}

uint64_t landingRowCount(const PageLanding& landing) {
    return static_cast<uint64_t>(landing.rowEnd - landing.rowBegin);
}

StitchStatus shortageOf(const OpenError& error) {
    if (openShortOfMemory(error)) {
        return StitchStatus::kNoMemory;
    }
    if (openShortOfDescriptors(error)) {
        return StitchStatus::kNoDescriptors;
    }
    return StitchStatus::kDone;
}

}  // namespace

TileSource TileHandles::get(size_t planIndex) {
    const TilePlan& tile = plan_.tiles[planIndex];
    const bool kept = planIndex < kept_.size();
    // A kept handle reads the file it opened at the size it had then: when
    // the path no longer names that file as checked, the tile is opened as
    // it is now.
    if (kept && kept_[planIndex] && !pathIsChecked(planIndex)) {
        kept_[planIndex].reset();
    }
    TileSource source;
    if (!(kept && kept_[planIndex]) && allPagesPlain(tile)) {
        int openError = 0;
        source.fd = openPlain(planIndex, source.fileBytes, openError);
        if (source.fd >= 0) {
            source.checked = true;
            return source;
        }
        if (const StitchStatus shortage = shortageOf({OpenFailure::kSystem, openError, 0, {}});
            shortage != StitchStatus::kDone) {
            source.shortage = shortage;
            return source;
        }
    }
    TIFF* tif = nullptr;
    OpenError error;
    if (kept) {
        if (!kept_[planIndex]) {
            kept_[planIndex] = openTile(tiles_[tile.cell], &error);
        }
        tif = kept_[planIndex].get();
    } else {
        passing_ = openTile(tiles_[tile.cell], &error);
        tif = passing_.get();
    }
    source.shortage = shortageOf(error);
    if (tif != nullptr) {
        source.tif = tif;
        source.fd = TIFFFileno(tif);
        source.fileBytes = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
        source.checked = isChecked(planIndex, source.fd) && source.fileBytes == tile.checked.bytes;
        if (!source.checked) {
            clearTileMemoryShort(tif);
            source.pagesNow = pagesAsTheyAre(tif, tile.pages.size());
            if (tileMemoryShort(tif)) {
                source.shortage = StitchStatus::kNoMemory;
            }
        }
    }
    return source;
}

int TileHandles::openPlain(size_t planIndex, uint64_t& fileBytes, int& openError) {
    // As a tile is opened: never waiting on a FIFO put in its place.
    const int fd =
        open(tiles_[plan_.tiles[planIndex].cell].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    openError = fd < 0 ? errno : 0;
    if (fd >= 0 && !isChecked(planIndex, fd, &fileBytes)) {
        close(fd);
        return -1;
    }
    passingFd_ = fd;
    return fd;
}

bool TileHandles::isChecked(size_t planIndex, int fd, uint64_t* fileBytes) const {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fileIdentity(st) != plan_.tiles[planIndex].checked) {
        return false;
    }
    if (fileBytes != nullptr) {
        *fileBytes = static_cast<uint64_t>(st.st_size);
    }
    return true;
}

bool TileHandles::pathIsChecked(size_t planIndex) const {
    const TilePlan& tile = plan_.tiles[planIndex];
    struct stat st;
    return stat(tiles_[tile.cell].c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           fileIdentity(st) == tile.checked;
}

void TileHandles::closePassingFd() {
    if (passingFd_ >= 0) {
        close(passingFd_);
        passingFd_ = -1;
    }
}

StitchStatus placeTilePage(const TileSource& source, size_t cell, const PageStep& page,
                           const RectSink& sink, DecodeBuffer& decode, DamageList& damage,
                           bool& buffered) {
    if (source.shortage != StitchStatus::kDone) {
        return source.shortage;
    }
    // A file that changed is placed only where its page as it is now stands
    // in for the planned one.
    const bool changed = !source.checked;
    const PagePlan* plan =
        changed ? pageInPlaceOf(source.pagesNow, static_cast<size_t>(page.page), *page.plan)
                : page.plan;
    PageRead read;
    if (plan != nullptr && plan->plainOffset != 0 && source.fd >= 0) {
        read = readPlainRun(source.fd, plan->plainOffset, source.fileBytes, plan->header.width,
                            plan->header.height, page.landing, sink, decode);
    } else {
        if (source.tif != nullptr) {
            clearTileMemoryShort(source.tif);
        }
        if (plan != nullptr && selectPage(source.tif, *plan)) {
            const PageHeader header = headerToRead(source, *plan);
            buffered = buffered || header.compressed;
            read = readPage(source.tif, header, page.landing, sink, decode);
        } else {
            read.damagedRows = landingRowCount(page.landing);
        }
        // What libtiff could not decode for want of memory is no damage.
        if (source.tif != nullptr && tileMemoryShort(source.tif)) {
            return StitchStatus::kNoMemory;
        }
    }
    if (!read.memoryOk) {
        return StitchStatus::kNoMemory;
    }
    if (read.damagedRows > 0) {
        damage.push_back({cell, page.page, read.damagedRows, changed});
    }
    return StitchStatus::kDone;
}

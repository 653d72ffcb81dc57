/*
 * Tells the clean end of a tile's page chain apart from a broken link when TIFFReadDirectory
 * fails, by reading the last directory's entry count and next-directory offset straight from the
 * file. readNextPage notes the current directory offset and tries libtiff first. On failure it
 * builds a ReadBytes over the descriptor with pread and reads that directory's link.
 * describeChainEnd then classifies the link, probing the named directory once more when it lies
 * inside the file.
 */
#include "mosaic/page_chain.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Big-endian takes bytes first to last, little-endian last to first: {0x12, 0x34} gives 0x1234 or
// 0x3412.
uint64_t decode(const unsigned char* bytes, size_t count, bool bigEndian) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = bigEndian ? i : count - 1 - i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

// The `count` bytes at `offset` as an unsigned number, when they are all
// in the file.
bool readNumber(const ReadBytes& read, uint64_t fileBytes, uint64_t offset, size_t count,
                bool bigEndian, uint64_t& value) {
    unsigned char bytes[8];
    // The offset is compared first so that fileBytes - offset cannot wrap; count must be at most 8
    // to fit the buffer.
    if (offset > fileBytes || fileBytes - offset < count || !read(offset, bytes, count)) {
        return false;
    }
    value = decode(bytes, count, bigEndian);
    return true;
}

// pread of the whole range, or false.
bool readFd(int fd, uint64_t offset, unsigned char* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        // off_t is signed, so offsets past INT64_MAX cannot be passed to pread.
        if (offset + done > uint64_t(INT64_MAX)) {
            return false;
        }
        const ssize_t got = pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 means end of file; treating it as failure keeps a short file from looping
        // forever.
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

DirectoryLink readDirectoryLink(const ReadBytes& read, uint64_t fileBytes, const TiffForm& form,
                                uint64_t directory) {
    const size_t countBytes = form.bigTiff ? 8 : 2;
    const uint64_t entryBytes = form.bigTiff ? 20 : 12;
    const size_t offsetBytes = form.bigTiff ? 8 : 4;
    DirectoryLink link;
    link.kind = LinkKind::kCut;
    uint64_t count = 0;
    uint64_t entries = 0;
    uint64_t nextAt = 0;
    // The next offset follows the count and the entries: a classic directory at 8 with 3 entries
    // has it at 8 + 2 + 36 = 46. Overflow in either sum counts as a cut link.
    if (!readNumber(read, fileBytes, directory, countBytes, form.bigEndian, count) ||
        __builtin_mul_overflow(count, entryBytes, &entries) ||
        __builtin_add_overflow(directory + countBytes, entries, &nextAt) ||
        !readNumber(read, fileBytes, nextAt, offsetBytes, form.bigEndian, link.next)) {
        link.next = 0;
        return link;
    }
    link.kind = link.next == 0 ? LinkKind::kEnd : LinkKind::kNext;
    return link;
}

ChainBreak describeChainEnd(const ReadBytes& read, uint64_t fileBytes, const TiffForm& form,
                            uint64_t directory, const DirectoryLink& link, int64_t pagesRead) {
    ChainBreak chain;
    chain.pagesRead = pagesRead;
    chain.fileBytes = fileBytes;
    switch (link.kind) {
        case LinkKind::kEnd:
            return chain;
        case LinkKind::kCut:
            chain.fault = ChainFault::kLastCut;
            chain.at = directory;
            return chain;
        case LinkKind::kNext:
            break;
    }
    chain.at = link.next;
    // A directory at or past the end has not even its count in the file.
    if (link.next >= fileBytes) {
        chain.fault = ChainFault::kNextPastEnd;
    } else if (readDirectoryLink(read, fileBytes, form, link.next).kind == LinkKind::kCut) {
        chain.fault = ChainFault::kNextCut;
    } else {
        // A loop back to an earlier page, say, or entries libtiff refuses.
        chain.fault = ChainFault::kNextUnreadable;
    }
    return chain;
}

bool readNextPage(TIFF* tif, int64_t pagesRead, ChainBreak& chain) {
    // Taken before: a failed read may leave libtiff's current directory
    // half replaced.
    const uint64_t directory = TIFFCurrentDirOffset(tif);
    if (TIFFReadDirectory(tif)) {
        return true;
    }
    const int fd = TIFFFileno(tif);
    const ReadBytes read = [fd](uint64_t offset, unsigned char* into, size_t count) {
        return readFd(fd, offset, into, count);
    };
    // The size libtiff works with: the file's when the tile was opened.
    const uint64_t fileBytes = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
    // The order matches TiffForm's fields: bigTiff, then bigEndian.
    const TiffForm form{TIFFIsBigTIFF(tif) != 0, TIFFIsBigEndian(tif) != 0};
    chain = describeChainEnd(read, fileBytes, form, directory,
                             readDirectoryLink(read, fileBytes, form, directory), pagesRead);
    return false;
}

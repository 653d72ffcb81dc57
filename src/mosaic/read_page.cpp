#include "mosaic/read_page.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "mosaic/horizontal_predictor.h"
#include "mosaic/place_block.h"

namespace {

// Larger strips are decoded row by row into a block of at most this many rows
// and bytes, so memory stays small whatever a page claims.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
constexpr uint64_t kBlockRows = 64;
// A TIFF tile has to be decoded whole; beyond this it is not attempted.
constexpr uint64_t kTileBytesLimit = uint64_t{256} << 20;
// Plain strips are read and placed in pieces of about this size, small
// enough that a piece is still in the core's cache when it is placed. Rows
// whose length is a multiple of this many bytes all fall into the same few
// cache sets while a block of 16 of them is transposed, so such rows are
// padded.
constexpr uint64_t kPieceBytes = uint64_t{512} << 10;
constexpr uint64_t kConflictingRowBytes = 2048;
constexpr uint64_t kPieceRowPadding = 32;  // samples
constexpr uint64_t kPieceRowMultiple = 16;

constexpr uint64_t kBytesPerSample = 2;

bool product(uint64_t a, uint64_t b, uint64_t& result) {
    return !__builtin_mul_overflow(a, b, &result);
}

// A strip or TIFF tile without bytes of its own in the file: none counted, or
// none there, or offset 0, where the header is. libtiff can only fail on it
// (or, uncompressed, take the header for samples), and it makes up to a
// million such entries per page when the offsets array is short (offset 0,
// and a byte count of 0 or one estimated from the page): trying each one
// would take seconds per page.
bool noData(TIFF* tif, uint32_t strile, uint64_t fileBytes) {
    const uint64_t offset = TIFFGetStrileOffset(tif, strile);
    return TIFFGetStrileByteCount(tif, strile) == 0 || offset == 0 || offset >= fileBytes;
}

// A decoder that runs out of data early may still report the whole strip,
// scanline or TIFF tile as delivered (deflate does) and leave the rest as
// the buffer held it: what it leaves is zero, then, which adds nothing, the
// same on every run and whichever thread decodes.
void clearForDecoder(uint16_t* samples, uint64_t count) {
    std::memset(samples, 0, static_cast<size_t>(count) * sizeof(uint16_t));
}

// Rows of [firstRow, firstRow + rows) that land in the stack.
uint64_t landingRows(const PageLanding& landing, uint64_t firstRow, uint64_t rows) {
    const uint64_t begin = std::max(firstRow, static_cast<uint64_t>(landing.rowBegin));
    const uint64_t end = std::min(firstRow + rows, static_cast<uint64_t>(landing.rowEnd));
    return end > begin ? end - begin : 0;
}

void place(const RectSink& sink, const uint16_t* samples, size_t stride, int64_t firstRow,
           int64_t rows, int64_t firstColumn, int64_t columns) {
    DecodedRect rect;
    rect.samples = samples;
    rect.stride = stride;
    rect.firstRow = firstRow;
    rect.rows = rows;
    rect.firstColumn = firstColumn;
    rect.columns = columns;
    sink(rect);
}

// Reads `rows` rows of `rowBytes` bytes stored from `offset` on into rows
// `stride` samples apart; false on a short read.
bool readRows(int fd, uint64_t offset, uint16_t* into, uint64_t rows, uint64_t rowBytes,
              uint64_t stride) {
    constexpr uint64_t kVectors = 1024;  // IOV_MAX on Linux
    iovec vectors[kVectors];
    if (stride * kBytesPerSample == rowBytes) {
        // Rows as stored: one vector for all of them.
        rowBytes *= rows;
        rows = 1;
    }
    for (uint64_t done = 0; done < rows;) {
        const uint64_t count = std::min(kVectors, rows - done);
        for (uint64_t i = 0; i < count; ++i) {
            vectors[i].iov_base = into + (done + i) * stride;
            vectors[i].iov_len = static_cast<size_t>(rowBytes);
        }
        const ssize_t got = preadv(fd, vectors, static_cast<int>(count),
                                   static_cast<off_t>(offset + done * rowBytes));
        if (got < 0 || static_cast<uint64_t>(got) != count * rowBytes) {
            return false;
        }
        done += count;
    }
    return true;
}

// Rows [firstRow, firstRow + rows) of a page, `width` samples each, stored
// as they are from `offset` on in a file of `fileBytes`: read straight from
// the file in cache-sized pieces of padded rows, each placed before the next
// is read, instead of as one strip-sized copy whose power-of-two rows thrash
// the cache. Only the rows that land are read, and of those the ones the file
// holds: a file cut short (a copy still in progress) still gives every whole
// row before its end. `delivered` counts the landing rows placed.
void placeStoredRows(int fd, uint64_t offset, uint64_t firstRow, uint64_t rows, uint64_t width,
                     uint64_t fileBytes, const PageLanding& landing, const RectSink& sink,
                     DecodeBuffer& buffer, uint64_t& delivered) {
    const uint64_t rowBytes = width * kBytesPerSample;
    const uint64_t stored =
        offset < fileBytes ? std::min(rows, (fileBytes - offset) / rowBytes) : 0;
    // Padded rows where needed and the decode buffer holds them in pieces of
    // 16 or more (or all the rows), else rows as stored, which it always
    // holds.
    const uint64_t wanted = std::min(std::max<uint64_t>(kPieceBytes / rowBytes, 1), rows);
    uint64_t stride = width;
    uint64_t pieceRows = wanted;
    if (rowBytes % kConflictingRowBytes == 0) {
        const uint64_t padded = std::min(wanted, buffer.capacity / (width + kPieceRowPadding));
        if (padded >= std::min(wanted, kPieceRowMultiple)) {
            stride = width + kPieceRowPadding;
            pieceRows = padded < wanted ? padded - padded % kPieceRowMultiple : padded;
        }
    }
    const uint64_t begin = std::max(firstRow, static_cast<uint64_t>(landing.rowBegin));
    const uint64_t end = std::min(firstRow + stored, static_cast<uint64_t>(landing.rowEnd));
    for (uint64_t row = begin; row < end; row += pieceRows) {
        const uint64_t count = std::min(pieceRows, end - row);
        if (!readRows(fd, offset + (row - firstRow) * rowBytes, buffer.samples.get(), count,
                      rowBytes, stride)) {
            // Only a file that shrinks while it is read gets here; what is
            // not placed counts as damage.
            return;
        }
        place(sink, buffer.samples.get(), stride, static_cast<int64_t>(row),
              static_cast<int64_t>(count), 0, static_cast<int64_t>(width));
        delivered += count;
    }
}

// A plain strip holds its rows as stored, so it is read straight from the
// file, as libtiff's whole-strip read would copy it; where the file is cut
// short libtiff would give nothing of the strip. False when libtiff has to
// read the strip.
bool readPlainStrip(TIFF* tif, uint32_t strip, uint64_t firstRow, uint64_t rows, uint64_t width,
                    uint64_t fileBytes, const PageLanding& landing, const RectSink& sink,
                    DecodeBuffer& buffer, uint64_t& delivered) {
    const uint64_t rowBytes = width * kBytesPerSample;
    const uint64_t offset = TIFFGetStrileOffset(tif, strip);
    if (rowBytes == 0 || fileBytes == UINT64_MAX || offset > fileBytes ||
        offset > static_cast<uint64_t>(LLONG_MAX) - rows * rowBytes ||
        TIFFVStripSize64(tif, static_cast<uint32_t>(rows)) != rows * rowBytes) {
        return false;
    }
    placeStoredRows(TIFFFileno(tif), offset, firstRow, rows, width, fileBytes, landing, sink,
                    buffer, delivered);
    return true;
}

// Strips of few rows are gathered into blocks of up to kBlockRows rows
// before they are placed: the turn works in blocks of 8 or 16 rows, and a
// block of 2-row strips would otherwise go one sample at a time.
bool readWholeStrips(TIFF* tif, const PageHeader& header, const PageLanding& landing,
                     const RectSink& sink, DecodeBuffer& buffer, bool accumulate,
                     uint64_t& delivered) {
    const uint64_t width = header.width;
    const uint64_t height = header.height;
    const uint64_t rowsPerStrip = header.rowsPerStrip;
    const uint64_t blockRows = std::clamp<uint64_t>(
        kBlockBytes / (width * kBytesPerSample), rowsPerStrip, std::max(rowsPerStrip, kBlockRows));
    const uint64_t gatherRows = blockRows - blockRows % rowsPerStrip;
    if (!buffer.reserve(gatherRows * width)) {
        return false;
    }
    const uint64_t strips = TIFFNumberOfStrips(tif);
    const uint64_t first = static_cast<uint64_t>(landing.rowBegin) / rowsPerStrip;
    const uint64_t last = static_cast<uint64_t>(landing.rowEnd - 1) / rowsPerStrip;
    const uint64_t fileBytes = header.fileBytes;
    const bool plain = header.plainStrips;
    // Rows [gatheredFrom, gatheredFrom + gathered) decoded, not yet placed.
    uint64_t gatheredFrom = 0;
    uint64_t gathered = 0;
    auto placeGathered = [&] {
        if (gathered > 0) {
            place(sink, buffer.samples.get(), width, static_cast<int64_t>(gatheredFrom),
                  static_cast<int64_t>(gathered), 0, static_cast<int64_t>(width));
            gathered = 0;
        }
    };
    for (uint64_t strip = first; strip <= last && strip < strips; ++strip) {
        if (noData(tif, static_cast<uint32_t>(strip), fileBytes)) {
            placeGathered();
            continue;
        }
        const uint64_t firstRow = strip * rowsPerStrip;
        const uint64_t rows = std::min(rowsPerStrip, height - firstRow);
        if (plain) {
            placeGathered();
            if (readPlainStrip(tif, static_cast<uint32_t>(strip), firstRow, rows, width, fileBytes,
                               landing, sink, buffer, delivered)) {
                continue;
            }
        }
        if (gathered + rows > gatherRows) {
            placeGathered();
        }
        if (gathered == 0) {
            gatheredFrom = firstRow;
        }
        uint16_t* into = buffer.samples.get() + gathered * width;
        clearForDecoder(into, rows * width);
        const tmsize_t got =
            TIFFReadEncodedStrip(tif, static_cast<uint32_t>(strip), into,
                                 static_cast<tmsize_t>(rows * width * kBytesPerSample));
        if (got <= 0) {
            placeGathered();
            continue;  // libtiff has reported it; the strip contributes nothing
        }
        const uint64_t decoded =
            std::min(static_cast<uint64_t>(got) / (width * kBytesPerSample), rows);
        if (accumulate) {
            accumulateRows(into, width, decoded, width);
        }
        gathered += decoded;
        delivered += landingRows(landing, firstRow, decoded);
        if (decoded < rows) {
            placeGathered();  // the rows that follow are not these
        }
    }
    placeGathered();
    return true;
}

bool readScanlineBlocks(TIFF* tif, const PageHeader& header, const PageLanding& landing,
                        const RectSink& sink, DecodeBuffer& buffer, bool accumulate,
                        uint64_t& delivered) {
    const uint64_t width = header.width;
    const uint64_t height = header.height;
    const uint64_t rowsPerStrip = header.rowsPerStrip;
    // libtiff fills a whole scanline; never less than the samples we place.
    const uint64_t scanline = static_cast<uint64_t>(TIFFScanlineSize64(tif));
    const uint64_t stride = std::max(width, (scanline + 1) / kBytesPerSample);
    const uint64_t blockRows =
        std::clamp<uint64_t>(kBlockBytes / (stride * kBytesPerSample), 1, kBlockRows);
    if (!buffer.reserve(blockRows * stride)) {
        return false;
    }
    uint16_t* block = buffer.samples.get();
    const uint64_t end = static_cast<uint64_t>(landing.rowEnd);
    uint64_t row = static_cast<uint64_t>(landing.rowBegin);
    while (row < end) {
        const uint64_t stripEnd = std::min({(row / rowsPerStrip + 1) * rowsPerStrip, height, end});
        const uint64_t blockStart = row;
        uint64_t filled = 0;
        bool failed = false;
        while (row < stripEnd && filled < blockRows) {
            clearForDecoder(block + filled * stride, stride);
            if (TIFFReadScanline(tif, block + filled * stride, static_cast<uint32_t>(row), 0) < 0) {
                failed = true;
                break;
            }
            ++filled;
            ++row;
        }
        if (accumulate) {
            accumulateRows(block, stride, filled, width);
        }
        place(sink, block, stride, static_cast<int64_t>(blockStart), static_cast<int64_t>(filled),
              0, static_cast<int64_t>(width));
        delivered += filled;
        if (failed) {
            // A strip that failed once fails for every later row too, and
            // libtiff would retry it each time: go on with the next strip.
            row = stripEnd;
        }
    }
    return true;
}

bool readTiffTiles(TIFF* tif, const PageHeader& header, const PageLanding& landing,
                   const RectSink& sink, DecodeBuffer& buffer, bool accumulate,
                   uint64_t& delivered) {
    const uint64_t width = header.width;
    const uint64_t height = header.height;
    const uint32_t tileWidth = header.tiffTileWidth;
    const uint32_t tileLength = header.tiffTileLength;
    if (tileWidth == 0 || tileLength == 0) {
        return true;  // nothing libtiff could deliver
    }
    uint64_t tileSamples = 0;
    if (!product(tileWidth, tileLength, tileSamples) ||
        tileSamples > kTileBytesLimit / kBytesPerSample || !buffer.reserve(tileSamples)) {
        return false;
    }
    const uint64_t rowBytes = uint64_t{tileWidth} * kBytesPerSample;
    const uint64_t firstY = static_cast<uint64_t>(landing.rowBegin) / tileLength * tileLength;
    const uint64_t firstX = static_cast<uint64_t>(landing.columnBegin) / tileWidth * tileWidth;
    const uint64_t fileBytes = header.fileBytes;
    for (uint64_t y = firstY; y < static_cast<uint64_t>(landing.rowEnd); y += tileLength) {
        // A row is whole only when every TIFF tile across it delivered it.
        uint64_t wholeRows = landingRows(landing, y, tileLength);
        for (uint64_t x = firstX; x < static_cast<uint64_t>(landing.columnEnd); x += tileWidth) {
            const uint32_t tile =
                TIFFComputeTile(tif, static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0, 0);
            if (noData(tif, tile, fileBytes)) {
                wholeRows = 0;
                continue;
            }
            clearForDecoder(buffer.samples.get(), tileSamples);
            const tmsize_t got =
                TIFFReadEncodedTile(tif, tile, buffer.samples.get(),
                                    static_cast<tmsize_t>(tileSamples * kBytesPerSample));
            if (got <= 0) {
                wholeRows = 0;
                continue;
            }
            const uint64_t rows =
                std::min<uint64_t>({static_cast<uint64_t>(got) / rowBytes, tileLength, height - y});
            if (accumulate) {
                accumulateRows(buffer.samples.get(), tileWidth, rows, tileWidth);
            }
            place(sink, buffer.samples.get(), tileWidth, static_cast<int64_t>(y),
                  static_cast<int64_t>(rows), static_cast<int64_t>(x),
                  static_cast<int64_t>(std::min<uint64_t>(tileWidth, width - x)));
            wholeRows = std::min(wholeRows, landingRows(landing, y, rows));
        }
        delivered += wholeRows;
    }
    return true;
}

}  // namespace

bool DecodeBuffer::reserve(uint64_t sampleCount) {
    if (sampleCount <= capacity) {
        return true;
    }
    if (sampleCount > SIZE_MAX / sizeof(uint16_t)) {
        return false;
    }
    samples.reset(new (std::nothrow) uint16_t[static_cast<size_t>(sampleCount)]);
    capacity = samples ? static_cast<size_t>(sampleCount) : 0;
    return samples != nullptr;
}

PageRead readPlainRun(int fd, uint64_t offset, uint64_t fileBytes, uint32_t width, uint32_t height,
                      const PageLanding& landing, const RectSink& sink, DecodeBuffer& buffer) {
    PageRead result;
    if (landing.empty()) {
        return result;
    }
    // Pieces of padded rows, as the plain strips of any other page get them.
    const uint64_t pieceRows =
        std::min(std::max(kPieceBytes / (uint64_t{width} * kBytesPerSample), kPieceRowMultiple),
                 std::max<uint64_t>(height, 1));
    if (!buffer.reserve(pieceRows * (uint64_t{width} + kPieceRowPadding))) {
        result.memoryOk = false;
        return result;
    }
    uint64_t delivered = 0;
    placeStoredRows(fd, offset, 0, height, width, fileBytes, landing, sink, buffer, delivered);
    const uint64_t wanted = static_cast<uint64_t>(landing.rowEnd - landing.rowBegin);
    result.damagedRows = wanted - std::min(wanted, delivered);
    return result;
}

uint64_t pageDecodeBytes(const PageHeader& header) {
    const uint64_t rowBytes = uint64_t{header.width} * kBytesPerSample;
    uint64_t decoded = 0;
    switch (header.reader) {
        case PageReader::kWholeStrips:
            decoded = header.plainStrips ? kPieceBytes : header.rowsPerStrip * rowBytes;
            break;
        case PageReader::kScanlineBlocks:
            // The raw strip is libtiff's, held whole while its rows decode.
            return kBlockBytes + (header.compressed ? header.rowsPerStrip * rowBytes : 0);
        case PageReader::kTiffTiles:
            decoded = std::min<uint64_t>(
                uint64_t{header.tiffTileWidth} * header.tiffTileLength * kBytesPerSample,
                kTileBytesLimit);
            break;
    }
    return header.compressed ? 2 * decoded : decoded;
}

PageRead readPage(TIFF* tif, const PageHeader& header, const PageLanding& landing,
                  const RectSink& sink, DecodeBuffer& buffer) {
    PageRead result;
    if (landing.empty()) {
        return result;
    }
    uint64_t delivered = 0;
    const bool accumulate = takeOverPredictor(tif);
    switch (header.reader) {
        case PageReader::kWholeStrips:
            result.memoryOk =
                readWholeStrips(tif, header, landing, sink, buffer, accumulate, delivered);
            break;
        case PageReader::kScanlineBlocks:
            result.memoryOk =
                readScanlineBlocks(tif, header, landing, sink, buffer, accumulate, delivered);
            break;
        case PageReader::kTiffTiles:
            result.memoryOk =
                readTiffTiles(tif, header, landing, sink, buffer, accumulate, delivered);
            break;
    }
    const uint64_t wanted = static_cast<uint64_t>(landing.rowEnd - landing.rowBegin);
    result.damagedRows = wanted - std::min(wanted, delivered);
    return result;
}

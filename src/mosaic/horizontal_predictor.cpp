#include "mosaic/horizontal_predictor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "mosaic/tiff_handle.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The codecs whose decoders run libtiff's predictor after them.
constexpr uint16_t kPredictorCodecs[] = {COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                         COMPRESSION_DEFLATE, COMPRESSION_ZSTD, COMPRESSION_LZMA};
constexpr size_t kCodecCount = sizeof kPredictorCodecs / sizeof kPredictorCodecs[0];

constexpr uint32_t kProbeWidth = 37;  // a tail after the blocks of eight
constexpr uint32_t kProbeRows = 2;

uint16_t probeSample(int page, uint32_t row, uint32_t column) {
    // Steps of every size, so that sums wrap past 2^16.
    return static_cast<uint16_t>(page * 7919 + row * 104729 + column * column * 40503u);
}

int quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// The probe's file, in memory: no descriptor is taken from the run's budget.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    uint64_t at = 0;
};

MemoryFile& memoryOf(thandle_t handle) {
    return *static_cast<MemoryFile*>(handle);
}

tmsize_t readMemory(thandle_t handle, void* into, tmsize_t count) {
    MemoryFile& file = memoryOf(handle);
    const uint64_t left = file.at < file.bytes.size() ? file.bytes.size() - file.at : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(count)));
    if (n > 0) {
        std::memcpy(into, file.bytes.data() + file.at, n);
    }
    file.at += n;
    return static_cast<tmsize_t>(n);
}

// Called from inside libtiff: a shortage is a short write, never an
// exception through its frames.
tmsize_t writeMemory(thandle_t handle, void* from, tmsize_t count) {
    MemoryFile& file = memoryOf(handle);
    const size_t n = static_cast<size_t>(count);
    if (file.bytes.size() < file.at + n) {
        try {
            file.bytes.resize(static_cast<size_t>(file.at + n));
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    if (n > 0) {
        std::memcpy(file.bytes.data() + file.at, from, n);
    }
    file.at += n;
    return count;
}

toff_t seekMemory(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = memoryOf(handle);
    const uint64_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? file.bytes.size() : 0;
    file.at = base + offset;
    return file.at;
}

int closeMemory(thandle_t) {
    return 0;
}

toff_t memorySize(thandle_t handle) {
    return memoryOf(handle).bytes.size();
}

int mapNone(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapNone(thandle_t, void*, toff_t) {}

TiffHandle openMemory(MemoryFile& file, const char* mode, TIFFOpenOptions* options) {
    file.at = 0;
    return TiffHandle(TIFFClientOpenExt("predictor probe", mode, &file, readMemory, writeMemory,
                                        seekMemory, closeMemory, memorySize, mapNone, unmapNone,
                                        options));
}

// The encoders' defaults take tens of MiB for their tables (LZMA, zstd),
// more than the run itself may have to spare.
bool fastestEncoder(TIFF* tif, uint16_t compression) {
    switch (compression) {
        case COMPRESSION_LZMA:
            return TIFFSetField(tif, TIFFTAG_LZMAPRESET, 0) == 1;
        case COMPRESSION_ZSTD:
            return TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, 1) == 1;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
            return TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1) == 1;
        default:
            return true;
    }
}

bool writeProbe(MemoryFile& file, uint16_t compression, bool bigEndian, TIFFOpenOptions* options) {
    TiffHandle tif = openMemory(file, bigEndian ? "wb" : "wl", options);
    if (!tif) {
        return false;
    }
    std::vector<uint16_t> row(kProbeWidth);
    for (int page = 0; page < 2; ++page) {
        TIFF* t = tif.get();
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kProbeWidth) &&
                  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kProbeRows) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) &&
                  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kProbeRows) &&
                  TIFFSetField(t, TIFFTAG_COMPRESSION, compression) &&
                  TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                  fastestEncoder(t, compression);
        for (uint32_t y = 0; ok && y < kProbeRows; ++y) {
            for (uint32_t x = 0; x < kProbeWidth; ++x) {
                row[x] = probeSample(page, y, x);
            }
            ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
        }
        if (!ok || !TIFFWriteDirectory(t)) {
            return false;
        }
    }
    return true;
}

// Page `page` of the probe decodes to its samples, with the predictor
// undone by libtiff or, taken over, here.
bool decodesRight(TIFF* tif, int page, bool takeOver) {
    if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page))) {
        return false;
    }
    uint16_t predictor = 0;
    if (takeOver &&
        (!TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) ||
         !TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) || predictor != PREDICTOR_NONE)) {
        return false;
    }
    std::vector<uint16_t> samples(kProbeWidth * kProbeRows);
    const tmsize_t bytes = static_cast<tmsize_t>(samples.size() * sizeof(uint16_t));
    if (TIFFReadEncodedStrip(tif, 0, samples.data(), bytes) != bytes) {
        return false;
    }
    if (takeOver) {
        accumulateRows(samples.data(), kProbeWidth, kProbeRows, kProbeWidth);
    }
    for (uint32_t y = 0; y < kProbeRows; ++y) {
        for (uint32_t x = 0; x < kProbeWidth; ++x) {
            if (samples[y * kProbeWidth + x] != probeSample(page, y, x)) {
                return false;
            }
        }
    }
    return true;
}

// Whether libtiff, for this codec and byte order, decodes a page whose
// predictor was set to none on the open handle without undoing it: after a
// decode of another page, after one of the same page, and with its own
// predictor back once the page is read again. A two-page file in memory.
bool probeCodec(uint16_t compression, bool bigEndian) {
    TiffOptions options(TIFFOpenOptionsAlloc());
    if (!options) {
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
    MemoryFile file;
    if (!writeProbe(file, compression, bigEndian, options.get())) {
        return false;
    }
    TiffHandle tif = openMemory(file, "rm", options.get());
    return tif && decodesRight(tif.get(), 0, false) && decodesRight(tif.get(), 1, true) &&
           decodesRight(tif.get(), 0, true) && decodesRight(tif.get(), 1, false);
}

// A codec is probed the first time a page of it is read, by whichever
// thread reads it; the others wait for the result.
struct CodecProbe {
    std::once_flag once;
    bool takesOver = false;
};

CodecProbe gProbes[kCodecCount];

bool codecTakesOver(size_t codec) {
    CodecProbe& probe = gProbes[codec];
    std::call_once(probe.once, [&probe, codec] {
        const uint16_t compression = kPredictorCodecs[codec];
        try {
            probe.takesOver = TIFFIsCODECConfigured(compression) &&
                              probeCodec(compression, false) && probeCodec(compression, true);
        } catch (const std::bad_alloc&) {
            probe.takesOver = false;  // short of memory: libtiff's own way, then
        }
    });
    return probe.takesOver;
}

void accumulateRow(uint16_t* s, uint64_t width) {
    uint64_t i = 0;
#if defined(__SSE2__)
    __m128i carry = _mm_setzero_si128();
    for (; i + 8 <= width; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi16(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), x);
        const __m128i last = _mm_shufflehi_epi16(x, 0xFF);
        carry = _mm_unpackhi_epi64(last, last);
    }
#endif
    uint16_t sum = i > 0 ? s[i - 1] : 0;
    for (; i < width; ++i) {
        sum = static_cast<uint16_t>(sum + s[i]);
        s[i] = sum;
    }
}

}  // namespace

bool takeOverPredictor(TIFF* tif) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    size_t codec = 0;
    while (codec < kCodecCount && kPredictorCodecs[codec] != compression) {
        ++codec;
    }
    // Only these codecs know the predictor tag at all.
    if (codec == kCodecCount) {
        return false;
    }
    uint16_t bits = 0;
    uint16_t samplesPerPixel = 1;
    uint16_t predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) || bits != 16 || samplesPerPixel != 1 ||
        !TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor) || predictor != PREDICTOR_HORIZONTAL ||
        !codecTakesOver(codec)) {
        return false;
    }
    return TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == 1;
}

void accumulateRows(uint16_t* samples, size_t stride, uint64_t rows, uint64_t width) {
    for (uint64_t r = 0; r < rows; ++r) {
        accumulateRow(samples + r * stride, width);
    }
}

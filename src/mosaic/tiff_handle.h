// Owners for libtiff state: an open tile, the options it is opened with, and
// libtiff's process-wide warning handler, which assembly switches off while
// it reads tiles.
#pragma once

#include <tiffio.h>

#include <memory>

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

class TiffWarningsOff {
public:
    TiffWarningsOff() : saved_(TIFFSetWarningHandler(nullptr)) {}
    ~TiffWarningsOff() { TIFFSetWarningHandler(saved_); }
    TiffWarningsOff(const TiffWarningsOff&) = delete;
    TiffWarningsOff& operator=(const TiffWarningsOff&) = delete;

private:
    TIFFErrorHandler saved_;
};

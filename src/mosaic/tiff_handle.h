// Owners for libtiff state: an open tile, and libtiff's process-wide warning
// handler, which assembly switches off while it reads tiles.
#pragma once

#include <tiffio.h>

#include <memory>

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

class TiffWarningsOff {
public:
    TiffWarningsOff() : saved_(TIFFSetWarningHandler(nullptr)) {}
    ~TiffWarningsOff() { TIFFSetWarningHandler(saved_); }
    TiffWarningsOff(const TiffWarningsOff&) = delete;
    TiffWarningsOff& operator=(const TiffWarningsOff&) = delete;

private:
    TIFFErrorHandler saved_;
};

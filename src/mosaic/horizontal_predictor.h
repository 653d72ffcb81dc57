// Undoing the horizontal predictor of 16-bit grey pages here instead of in
// libtiff. libtiff adds each sample to the one before it through memory, one
// dependent step per sample: a fifth of the decoding time of deflate or LZW
// pages with the predictor (15 to 20 % measured). The same sums here run
// eight samples at a time.
// libtiff has no call for "decode without the predictor", so the page's
// predictor tag is set to none on the open handle before its first decode,
// which libtiff reads when it sets up the decoder; a probe of libtiff's
// behaviour, made once, decides whether that is done at all.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>

// Whether the caller is to undo the predictor of the current page of `tif`
// with accumulateRows: true after setting the handle's predictor to none,
// for a page with the horizontal predictor on 16-bit grey samples in a codec
// that libtiff was seen to decode that way. Call it after the page's
// directory was read and before anything of it is decoded.
bool takeOverPredictor(TIFF* tif);

// Running sums, modulo 2^16, along each of `rows` rows of `width` samples
// that start `stride` samples apart: what libtiff's predictor does to them.
void accumulateRows(uint16_t* samples, size_t stride, uint64_t rows, uint64_t width);

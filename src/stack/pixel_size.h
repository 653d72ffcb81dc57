// The physical size of a stack pixel as the user gives it (`0.65um`,
// `650 nm`, `0.65 micrometer`), and how each output states it: the OME-NGFF
// unit name of a Zarr axis, the `unit=` of an ImageJ description and the
// TIFF resolution tags ImageJ writes beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PixelSize {
    double value = 0;                 // in `ngffUnit`
    const char* ngffUnit = "";        // "micrometer"
    const char* imagejUnit = "";      // "micron": ASCII, as ImageJ reads it back
    uint16_t tiffResolutionUnit = 1;  // 1 (none) or 3 (centimetre), as ImageJ writes it
};

// A decimal number (C locale, exponent allowed), blanks, then a unit:
// nm, um, µm, micron(s), mm, cm, m, or an OME-NGFF name (nanometer,
// micrometer, millimeter, centimeter, meter); letters in any case. Without a
// unit the size is in micrometres. False with the reason in `reason` for no
// number, a size that is not positive and finite or that the TIFF resolution
// cannot hold, and an unknown unit.
bool parsePixelSize(std::string_view text, PixelSize& size, std::string& reason);

// Pixels per unit as a TIFF RATIONAL, made as ImageJ makes it: 1 / size over
// a denominator of 1000000, lowered where the numerator would pass 2^31 - 1,
// both truncated.
struct TiffRational {
    uint32_t numerator = 0;
    uint32_t denominator = 1;
};
TiffRational imagejResolution(double size);

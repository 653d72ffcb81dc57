/*
 * Parses a user's pixel size into a number and a unit, maps each accepted spelling onto the unit
 * names the Zarr and ImageJ outputs use and the TIFF ResolutionUnit value, and builds the RATIONAL
 * pixels-per-unit ImageJ writes. parsePixelSize calls imagejResolution to refuse sizes whose
 * rational would lose a term to truncation.
 */
#include "stack/pixel_size.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace {

// One accepted spelling and what it maps to; since only the given text is lowered, each spelling
// here is stored in lower case.
struct UnitName {
    const char* spelling;
    const char* ngffUnit;
    const char* imagejUnit;
    uint16_t tiffResolutionUnit;
};

constexpr char kMicro[] = "micrometer";
// ImageJ writes a µm calibration as the escape `\u00B5m`; `micron` is plain
// ASCII, which every reader of a TIFF description takes as it is, and ImageJ
// reads it back as microns.
constexpr char kImagejMicro[] = "micron";

// Searched in order, case-blind for ASCII letters, so "MM" is millimeter and "M" is meter; only
// the centimeter spellings set ResolutionUnit 3, the rest 1 (none).
const UnitName kUnits[] = {
    {"nm", "nanometer", "nm", 1},
    {"nanometer", "nanometer", "nm", 1},
    {"um", kMicro, kImagejMicro, 1},
    {"\xC2\xB5m", kMicro, kImagejMicro, 1},  // MICRO SIGN
    {"\xCE\xBCm", kMicro, kImagejMicro, 1},  // GREEK SMALL LETTER MU
    {"micron", kMicro, kImagejMicro, 1},
    {"microns", kMicro, kImagejMicro, 1},
    {"micrometer", kMicro, kImagejMicro, 1},
    {"mm", "millimeter", "mm", 1},
    {"millimeter", "millimeter", "mm", 1},
    {"cm", "centimeter", "cm", 3},
    {"centimeter", "centimeter", "cm", 3},
    {"m", "meter", "m", 1},
    {"meter", "meter", "m", 1},
};

constexpr char kUnitList[] =
    "nm, um, \xC2\xB5m, micron, mm, cm, m, nanometer, micrometer, millimeter, centimeter or "
    "meter";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only ASCII letters of the given text are lowered; the two multi-byte micro spellings must match
// byte for byte.
bool sameUnit(std::string_view given, std::string_view known) {
    if (given.size() != known.size()) {
        return false;
    }
    for (size_t i = 0; i < given.size(); ++i) {
        if (lowerAscii(given[i]) != known[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Example: size 0.5 gives 2 per unit, and 2 × 1000000 fits, so 2000000/1000000. Size 1e-6 gives
// 1000000 per unit, which would make 1e12, so the denominator drops to trunc(2147483647 / 1000000)
// = 2147 and the numerator becomes 2147000000. A size above 1000000 truncates the numerator to 0.
TiffRational imagejResolution(double size) {
    constexpr double kLargest = 2147483647.0;
    const double perUnit = 1.0 / size;
    double denominator = 1000000.0;
    if (perUnit * denominator > kLargest) {
        denominator = std::trunc(kLargest / perUnit);
    }
    TiffRational rational;
    rational.numerator = static_cast<uint32_t>(std::trunc(perUnit * denominator));
    rational.denominator = static_cast<uint32_t>(denominator);
    return rational;
}

bool parsePixelSize(std::string_view text, PixelSize& size, std::string& reason) {
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    double value = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    // from_chars skips no blanks and takes no leading '+', hence the blank skip above; a number
    // beyond double's range sets an error code and is refused below.
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (end == first) {
        reason = "no number";
        return false;
    }
    // A RATIONAL whose terms truncate to zero states no size at all.
    if (error != std::errc() || !std::isfinite(value) || value <= 0 ||
        imagejResolution(value).numerator == 0 || imagejResolution(value).denominator == 0) {
        reason =
            "the size must be a positive number no larger than 1000000 and no smaller "
            "than 1/2147483647";
        return false;
    }
    // The unit is whatever follows the number, trimmed of blanks at both ends, so "650 nm " and
    // "650nm" read alike.
    at = static_cast<size_t>(end - text.data());
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    size_t unitEnd = text.size();
    while (unitEnd > at && isBlank(text[unitEnd - 1])) {
        --unitEnd;
    }
    const std::string_view unit = text.substr(at, unitEnd - at);
    // The reset leaves ResolutionUnit at its default 1 when no unit is given, which then means
    // micrometres.
    size = PixelSize{};
    size.value = value;
    if (unit.empty()) {
        size.ngffUnit = kMicro;
        size.imagejUnit = kImagejMicro;
        return true;
    }
    for (const UnitName& known : kUnits) {
        if (sameUnit(unit, known.spelling)) {
            size.ngffUnit = known.ngffUnit;
            size.imagejUnit = known.imagejUnit;
            size.tiffResolutionUnit = known.tiffResolutionUnit;
            return true;
        }
    }
    reason = "unknown unit \"" + std::string(unit) + "\": use " + kUnitList;
    return false;
}

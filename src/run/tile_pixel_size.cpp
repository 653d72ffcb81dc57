/*
 * Finds the pixel size a tile's TIFF states by trying three sources in turn: an ImageJ
 * description's unit with XResolution, an OME-XML description's PhysicalSizeX, then XResolution
 * with an inch or centimetre ResolutionUnit. Each source that is found becomes text such as "0.5
 * um" and goes to parsePixelSize. The first source present therefore decides the result, even when
 * parsing it fails.
 */
#include "run/tile_pixel_size.h"

#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <string_view>

#include "mosaic/tiff_handle.h"

namespace {

// The value of `key` (up to the end of its line) in an ImageJ description.
std::string imagejValue(std::string_view text, std::string_view key) {
    // Lines are split on '\n' only, and the key must be followed at once by '='. A last line
    // without a newline is still searched.
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == '=') {
            return std::string(line.substr(key.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

// The value of the XML attribute `name="..."`, or empty.
std::string xmlAttribute(std::string_view text, std::string_view name) {
    // The leading space and the trailing =" keep a longer name, or a name ending in this one, from
    // matching; only the first match counts.
    const std::string needle = " " + std::string(name) + "=\"";
    const size_t at = text.find(needle);
    if (at == std::string_view::npos) {
        return {};
    }
    const size_t from = at + needle.size();
    const size_t end = text.find('"', from);
    return end == std::string_view::npos ? std::string()
                                         : std::string(text.substr(from, end - from));
}

std::string numberText(double value) {
    char text[64];
    // %.17g gives enough digits for the text to read back as the same double.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool parsed(const std::string& text, PixelSize& size, std::string& reason) {
    std::string why;
    if (!parsePixelSize(text, size, why)) {
        reason = "its pixel size " + text + ": " + why;
        return false;
    }
    return true;
}

}  // namespace

bool readTilePixelSize(const std::string& path, PixelSize& size, std::string& reason) {
    // Keeps libtiff's warnings quiet while the tile is probed.
    const TiffWarningsOff warningsOff;
    const TiffHandle tif(TIFFOpen(path.c_str(), "r"));
    if (!tif) {
        reason = "cannot be read";
        return false;
    }
    char* descriptionField = nullptr;
    std::string_view description;
    if (TIFFGetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, &descriptionField) == 1 &&
        descriptionField != nullptr) {
        description = descriptionField;
    }
    float xResolution = 0;
    const bool hasResolution = TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xResolution) == 1 &&
                               std::isfinite(xResolution) && xResolution > 0;
    uint16_t resolutionUnit = RESUNIT_INCH;  // TIFF's default
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &resolutionUnit);

    // XResolution counts pixels per unit, so its inverse is the size of one pixel: 4 pixels per um
    // gives 0.25 um.
    if (description.substr(0, 7) == "ImageJ=") {
        std::string unit = imagejValue(description, "unit");
        if (unit == "\\u00B5m") {  // as ImageJ escapes the micro sign
            unit = "um";
        }
        // With no unit, the unit "pixel" or no usable XResolution, the OME-XML and tag sources are
        // tried next.
        if (!unit.empty() && unit != "pixel" && hasResolution) {
            return parsed(numberText(1.0 / xResolution) + " " + unit, size, reason);
        }
    }
    if (description.find("<OME") != std::string_view::npos) {
        const std::string value = xmlAttribute(description, "PhysicalSizeX");
        if (!value.empty()) {
            const std::string unit = xmlAttribute(description, "PhysicalSizeXUnit");
            return parsed(value + " " + (unit.empty() ? "um" : unit), size, reason);
        }
    }
    if (hasResolution && (resolutionUnit == RESUNIT_INCH || resolutionUnit == RESUNIT_CENTIMETER)) {
        // Only a stated XResolution counts: TIFFGetField gives none by default.
        const double micrometresPerUnit = resolutionUnit == RESUNIT_INCH ? 25400.0 : 10000.0;
        return parsed(numberText(micrometresPerUnit / xResolution) + " um", size, reason);
    }
    reason =
        "it states no pixel size (no resolution tags with a unit, no ImageJ unit=, no "
        "OME-XML PhysicalSizeX)";
    return false;
}

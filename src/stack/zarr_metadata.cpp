/*
 * Builds the JSON text of a store's metadata files from a ZarrLayout with nlohmann::json: the
 * group file, the root attributes with one dataset per level, and each level's array description;
 * it also tests a root attributes text for the marker object. Every document is dumped with
 * four-space indentation and a trailing newline, and its content depends only on the layout, so
 * calling it again gives the same text.
 */
#include "stack/zarr_metadata.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The unit is only added when a size is known; without one the axis carries no unit.
json spaceAxis(const char* name, const std::optional<PixelSize>& size) {
    json axis = {{"name", name}, {"type", "space"}};
    if (size) {
        axis["unit"] = size->ngffUnit;
    }
    return axis;
}

// Axis by axis, the array's dimensions: (c,) z, y, x.
json axes(const ZarrLayout& layout) {
    json list = json::array();
    if (layout.channels > 0) {
        list.push_back({{"name", "c"}, {"type", "channel"}});
    }
    list.push_back(spaceAxis("z", layout.zStep));
    list.push_back(spaceAxis("y", layout.pixelSize));
    list.push_back(spaceAxis("x", layout.pixelSize));
    return list;
}

// y and x scale by 2 to the level: a 0.5 pixel at level 3 gives 0.5 x 8 = 4.0, while z keeps its
// step (1 without one) and c stays 1.
json levelScale(const ZarrLayout& layout, int32_t level) {
    const double factor = static_cast<double>(int64_t{1} << level);
    const double pixel = layout.pixelSize ? layout.pixelSize->value : 1.0;
    json scale = json::array();
    if (layout.channels > 0) {
        scale.push_back(1.0);
    }
    scale.push_back(layout.zStep ? layout.zStep->value : 1.0);
    scale.push_back(pixel * factor);
    scale.push_back(pixel * factor);
    return scale;
}

}  // namespace

std::string zarrGroupJson() {
    return json{{"zarr_format", 2}}.dump(4) + "\n";
}

// Each dataset's path is the level number, the same first element zarrChunkKey gives its chunk
// files.
std::string zarrAttributesJson(const ZarrLayout& layout) {
    json datasets = json::array();
    for (int32_t level = 0; level < layout.levels; ++level) {
        datasets.push_back(
            {{"path", std::to_string(level)},
             {"coordinateTransformations",
              json::array({{{"type", "scale"}, {"scale", levelScale(layout, level)}}})}});
    }
    json multiscale = {
        {"version", zarr_metadata::kNgffVersion},
        {"name", "quiltra"},
        {"axes", axes(layout)},
        {"datasets", datasets},
        {"type", "2x2 maximum"},
        {"metadata",
         {{"description",
           "each level has half the rows and columns of the one above, rounded up; each sample "
           "is the largest of the 2 x 2 samples it covers; z is not reduced"}}},
    };
    // The marker key's object sits beside multiscales; hasQuiltraMarker only looks for this
    // object.
    const json attributes = {
        {"multiscales", json::array({multiscale})},
        {zarr_metadata::kMarkerKey, {{"version", QUILTRA_VERSION}}},
    };
    return attributes.dump(4) + "\n";
}

// Shape and chunks list the same axes as axes(): z is pages / channels when there is a c axis, and
// each chunk is one plane of chunkRows x chunkColumns.
std::string zarrArrayJson(const ZarrLayout& layout, int32_t level) {
    const ZarrLevel shape = zarrLevel(layout, level);
    json dims = json::array();
    json chunks = json::array();
    if (layout.channels > 0) {
        dims.push_back(layout.channels);
        chunks.push_back(1);
    }
    dims.push_back(layout.channels > 0 ? layout.pages / layout.channels : layout.pages);
    chunks.push_back(1);
    dims.push_back(shape.height);
    chunks.push_back(layout.chunkRows);
    dims.push_back(shape.width);
    // An uncompressed store writes a null compressor.
    chunks.push_back(layout.chunkColumns);
    // numcodecs' configuration of its zstd codec.
    const json compressor = layout.compression == ZarrCompression::kZstd
                                ? json{{"id", "zstd"}, {"level", layout.zstdLevel}}
                                : json(nullptr);
    // Samples are 16-bit little-endian, so a big-endian host must turn them round before writing,
    // as zarrLevelDirect requires.
    const json array = {
        {"zarr_format", 2},
        {"shape", dims},
        {"chunks", chunks},
        {"dtype", "<u2"},
        {"order", "C"},
        {"fill_value", 0},
        {"compressor", compressor},
        {"filters", nullptr},
        {"dimension_separator", std::string(1, zarr_layout::kSeparator)},
    };
    return array.dump(4) + "\n";
}

// Parsing with exceptions off returns a discarded value on malformed text instead of throwing; a
// marker key holding anything but an object does not count.
bool hasQuiltraMarker(std::string_view text) {
    const json attributes = json::parse(text.begin(), text.end(), nullptr, false);
    if (attributes.is_discarded() || !attributes.is_object()) {
        return false;
    }
    const auto marker = attributes.find(zarr_metadata::kMarkerKey);
    return marker != attributes.end() && marker->is_object();
}

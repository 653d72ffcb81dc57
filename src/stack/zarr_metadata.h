// The JSON documents of an OME-Zarr output: `.zgroup`, the root `.zattrs`
// with its OME-NGFF 0.4 `multiscales`, and one `.zarray` per level.
//
// The root `.zattrs` also carries a "quiltra" object (with the version that
// wrote it): the mark of an earlier Quiltra output, which a later run may
// replace. A directory without it is never replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stack/zarr_layout.h"

namespace zarr_metadata {
inline constexpr char kGroupFile[] = ".zgroup";
inline constexpr char kAttributesFile[] = ".zattrs";
inline constexpr char kArrayFile[] = ".zarray";
inline constexpr char kMarkerKey[] = "quiltra";
inline constexpr char kNgffVersion[] = "0.4";
}  // namespace zarr_metadata

std::string zarrGroupJson();
std::string zarrAttributesJson(const ZarrLayout& layout);
std::string zarrArrayJson(const ZarrLayout& layout, int32_t level);

// Whether `text`, a root `.zattrs`, is one that Quiltra wrote.
bool hasQuiltraMarker(std::string_view text);

// Exit statuses and the fixed message texts, read together in one place.
#pragma once

enum ExitStatus : int {
    kStatusSuccess = 0,
    kStatusUsageOrUnsupported = 1,
    kStatusCannotOpenTile = 2,
    kStatusOutOfMemory = 3,
    kStatusOutputFailed = 4,
};

namespace message {
// Standard output, unless marked otherwise.
inline constexpr char kUsage[] = "Quiltra (outputfile) (inputdir) [x_size] [y_size] [overlap]\n";
inline constexpr char kSettings[] = "X=%d, Y=%d, overlap=%d\n";
inline constexpr char kProgressPrefix[] = "process...";
inline constexpr char kUnsupportedGrid[] = "unsupported grid settings\n";
inline constexpr char kOpenTile[] = "error on open tiff\n";
inline constexpr char kTileTag[] = "error in tiff tag\n";
inline constexpr char kBitsPerSample[] = "unsupported BitsPerSample %d\n";
inline constexpr char kSamplesPerPixel[] = "unsupported SamplePerPixel %d\n";
inline constexpr char kStackSize[] = "unsupported stack size\n";
inline constexpr char kOutputWrite[] = "error on write output\n";
// Standard error: the only message that goes there.
inline constexpr char kOutOfMemory[] = "memory allocation error.\n";
}  // namespace message

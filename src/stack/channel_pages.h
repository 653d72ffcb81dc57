// Pages as channels: C channels interleaved per z, the order ImageJ
// hyperstacks and OME-TIFF tiles keep (channel 0 of z 0, channel 1 of z 0,
// ..., channel 0 of z 1, ...).
#pragma once

#include <cstdint>
#include <string>

// Whether `pages` pages make whole z steps of `channels` channels; false
// with the reason in `reason` otherwise (and for fewer than one channel).
bool checkChannelPages(int64_t pages, int64_t channels, std::string& reason);

struct ChannelPlane {
    int64_t channel = 0;
    int64_t z = 0;
};

inline ChannelPlane channelPlaneOf(int64_t page, int64_t channels) {
    return ChannelPlane{page % channels, page / channels};
}

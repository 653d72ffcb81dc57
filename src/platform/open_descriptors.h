// How many more files this process may open: its descriptor limit
// (ulimit -n) less the descriptors open now.
#pragma once

#include <cstdint>

struct DescriptorRoom {
    int64_t limit = -1;  // -1: no limit
    int64_t open = 0;
    int64_t free() const;  // INT64_MAX without a limit
};

DescriptorRoom descriptorRoom();

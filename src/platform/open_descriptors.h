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

// Makes the process's descriptor table hold descriptors below `count` (as
// far as the limit allows) now. Growing it while several threads share it
// costs each growth a wait for every processor (an RCU grace period, up to
// milliseconds on a busy machine); grown before the threads start, the table
// never needs to. A table that cannot grow is left as it is.
void growDescriptorTable(int64_t count);

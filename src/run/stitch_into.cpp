/*
 * Turns the two shortage outcomes of a stitch into a message on stderr and an exit status; for
 * descriptors, the message gives the process's limit and how many are open.
 */
#include "run/stitch_into.h"

#include <cstdio>

#include "common/console.h"
#include "common/exit_status.h"
#include "platform/open_descriptors.h"

int reportStitchShortage(StitchStatus stitched) {
    if (stitched == StitchStatus::kNoMemory) {
        say(stderr, "%s", message::kOutOfMemory);
        return kStatusOutOfMemory;
    }
    if (stitched == StitchStatus::kNoDescriptors) {
        const DescriptorRoom room = descriptorRoom();
        say(stderr, message::kTooFewDescriptors, static_cast<long long>(room.limit),
            static_cast<long long>(room.open));
        return kStatusCannotOpenInput;
    }
    return kStatusSuccess;
}

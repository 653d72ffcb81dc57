/*
 * Checks that a page count splits evenly into z steps, refusing channel counts below 1 before the
 * modulo so zero never divides.
 */
#include "stack/channel_pages.h"

bool checkChannelPages(int64_t pages, int64_t channels, std::string& reason) {
    if (channels < 1) {
        reason = "the channel count must be at least 1";
        return false;
    }
    if (pages % channels != 0) {
        reason = "the stack's " + std::to_string(pages) + " pages do not divide into " +
                 std::to_string(channels) + " channels";
        return false;
    }
    return true;
}

// One self-updating line on standard error while the pages are made, for a
// person at a terminal: pages done of the total, speed and time left. Shown
// only when standard error is a terminal, so scripts and pipes see nothing
// extra; erased when the stitch ends.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressLine {
public:
    // Not `wanted` (--quiet): never shown.
    ProgressLine(int32_t pageCount, uint64_t pageBytes, bool wanted = true);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void pagesDone(int32_t done);
    void erase();

private:
    bool shown_ = false;
    bool visible_ = false;
    int32_t pageCount_;
    uint64_t pageBytes_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

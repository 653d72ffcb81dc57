/*
 * Draws a progress line on standard error. The constructor decides once whether it is shown,
 * pagesDone redraws it at most every 200 ms, and erase or the destructor clears it.
 */
#include "run/progress_line.h"

#include <unistd.h>

#include <cstdio>

#include "common/console.h"

namespace {

// Redrawn at most this often: a terminal needs no more.
constexpr std::chrono::milliseconds kRedrawInterval{200};
constexpr char kEraseLine[] = "\r\033[K";

}  // namespace

ProgressLine::ProgressLine(int32_t firstPage, int32_t endPage, uint64_t pageBytes, bool wanted)
    : shown_(wanted && isatty(STDERR_FILENO) == 1 && endPage > firstPage),
      firstPage_(firstPage),
      pageCount_(endPage - firstPage),
      pageBytes_(pageBytes),
      start_(std::chrono::steady_clock::now()),
      lastDrawn_(start_) {}

ProgressLine::~ProgressLine() {
    erase();
}

void ProgressLine::pagesDone(int32_t end) {
    const int32_t done = end - firstPage_;
    const auto now = std::chrono::steady_clock::now();
    // The last page is always drawn, however soon it follows the previous line.
    if (!shown_ || (now - lastDrawn_ < kRedrawInterval && done < pageCount_)) {
        return;
    }
    lastDrawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mib = static_cast<double>(pageBytes_) * done / (1024.0 * 1024.0);
    const double rate = seconds > 0 ? mib / seconds : 0;
    // Time left scales the elapsed time by the pages remaining per page done: 25 of 100 pages in
    // 10 s leave 30 s, shown as 0:30.
    const double left = done > 0 ? seconds * (pageCount_ - done) / done : 0;
    const long long leftSeconds = static_cast<long long>(left + 0.5);
    say(stderr, "%squiltra: page %d of %d, %.0f MiB/s, %lld:%02lld left", kEraseLine, done,
        pageCount_, rate, leftSeconds / 60, leftSeconds % 60);
    visible_ = true;
}

void ProgressLine::erase() {
    if (visible_) {
        say(stderr, "%s", kEraseLine);
        visible_ = false;
    }
}

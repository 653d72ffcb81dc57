/*
 * In the stress-test build, the calling thread sleeps for short random spans when it lets go of
 * its lock, and the thread count can be set from the environment.
 */
#include "mosaic/stitch_stall.h"

#ifdef QUILTRA_STALL_HOOK

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

void stallCallingThread() {
    // Seeded per process, so that runs of a loop differ from each other.
    static thread_local std::minstd_rand random(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Roughly half the calls return at once, so only some releases of the lock are delayed.
    if (random() % 2 == 0) {
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 301));
}

int stallThreads(int usable) {
    const char* wanted = std::getenv("QUILTRA_STALL_THREADS");
    const int threads = wanted != nullptr ? std::atoi(wanted) : 0;
    // If the variable is unset, zero, negative or not a number (atoi gives 0), `usable` is
    // returned.
    return threads > 0 ? threads : usable;
}

#endif

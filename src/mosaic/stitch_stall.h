// A hook for the stress test: in a build of the tool made for it (the
// QUILTRA_STALL_HOOK definition, set only by the test suite's own target),
// the stitch's calling thread sleeps a random 0 to 300 microseconds at the
// moments it lets go of its lock, so that interleavings that take thousands
// of ordinary runs come up within seconds. In every other build it is
// nothing, and nothing is read at run time.
#pragma once

#ifdef QUILTRA_STALL_HOOK
void stallCallingThread();
// The stress test's thread count (QUILTRA_STALL_THREADS), more than the
// processors if it likes; `usable` without it.
int stallThreads(int usable);
#else
inline void stallCallingThread() {}
inline int stallThreads(int usable) {
    return usable;
}
#endif

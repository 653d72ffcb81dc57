// How many processors this process may run on: its affinity mask, so that
// taskset and cpusets limit the threads a run starts.
#pragma once

// At least 1.
int usableCpus();

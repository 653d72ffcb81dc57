/*
 * Counts the CPUs in this process's affinity mask, and gives 1 when the mask cannot be read.
 */
#include "platform/usable_cpus.h"

#include <sched.h>

int usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

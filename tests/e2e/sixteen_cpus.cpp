// Preloaded into the executable by descriptors.sh (LD_PRELOAD): sched_getaffinity
// reports CPUs 0 to 15, so the server starts sixteen event loops on a machine of
// any size, as it does on a sixteen-CPU one. Nothing else changes.
#include <sched.h>

extern "C" int sched_getaffinity(pid_t, size_t size, cpu_set_t* set) {
    CPU_ZERO_S(size, set);
    for (int cpu = 0; cpu < 16 && static_cast<size_t>(cpu) < size * 8; ++cpu) CPU_SET_S(cpu, size, set);
    return 0;
}

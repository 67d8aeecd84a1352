#pragma once
// The CPUs this process may run on, which size its event loops and its pool of
// blocking-work threads.

#include <vector>

namespace util {

// CPUs in the process's affinity mask (at least 1), read once: the main thread's
// mask (the process's own), not the calling thread's.
unsigned usable_cpus() noexcept;

// The numbers of those CPUs, in increasing order (empty when the mask cannot be
// read).
std::vector<int> usable_cpu_list();

} // namespace util

/*
 * Reads the process's CPU affinity mask, as a count fixed by the first call and as a list read
 * afresh on each call.
 */
#include "util/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace util {

unsigned usable_cpus() noexcept {
    static unsigned const count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return static_cast<unsigned>(CPU_COUNT(&set));
        // Reached when the mask cannot be read or is empty; hardware_concurrency may itself return
        // 0.
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return count;
}

std::vector<int> usable_cpu_list() {
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

} // namespace util

#pragma once
// Short bursts of CPU work spread over the CPUs the process may run on: a large
// directory's statuses or its multistatus answer, split into slices.
#include <cstddef>
#include <functional>
#include <pthread.h>

#include <thread>
#include <vector>

namespace util {

// CPUs in the process's affinity mask (at least 1), read once.
unsigned usable_cpus() noexcept;

// Up to `want` helper threads running fn, taken from one budget for the whole
// process (usable_cpus() - 1 threads), so concurrent callers never start more
// threads than there are CPUs. Fewer start when the budget is short or a thread
// cannot be created; possibly none. The destructor waits for them all.
class HelperThreads {
public:
    HelperThreads(unsigned want, std::function<void()> fn);
    ~HelperThreads();
    HelperThreads(HelperThreads const&) = delete;
    HelperThreads& operator=(HelperThreads const&) = delete;

private:
    static void* run(void* self);

    std::function<void()> fn_;
    std::vector<pthread_t> threads_;
    int taken_ = 0;
};

// Runs fn(begin, end) over consecutive slices covering [0, n), each at least
// min_slice long (one slice when n is smaller), on the calling thread and on
// helper threads (as HelperThreads) that take the next slice as they become free.
// Returns once every slice is done. fn must not throw and must be safe to run on
// several threads at once for disjoint slices.
void for_each_slice(std::size_t n, std::size_t min_slice, std::function<void(std::size_t, std::size_t)> const& fn);

} // namespace util

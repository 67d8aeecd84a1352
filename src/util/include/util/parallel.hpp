#pragma once
// Short bursts of CPU work spread over the CPUs the process may run on: a large
// directory's statuses or its multistatus answer, split into slices.
#include <cstddef>
#include <functional>

namespace util {

// CPUs in the process's affinity mask (at least 1), read once.
unsigned usable_cpus() noexcept;

// Runs fn(begin, end) over consecutive slices covering [0, n), each at least
// min_slice long (one slice when n is smaller), on the calling thread and on up to
// usable_cpus() - 1 helper threads. The helpers come from one budget for the whole
// process, so concurrent callers never start more threads than there are CPUs;
// when none is free, or a thread cannot be started, its slice runs on the caller.
// Returns once every slice is done. fn must not throw and must be safe to run on
// several threads at once for disjoint slices.
void for_each_slice(std::size_t n, std::size_t min_slice, std::function<void(std::size_t, std::size_t)> const& fn);

} // namespace util

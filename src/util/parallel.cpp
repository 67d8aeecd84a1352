#include "util/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace util {

namespace {

unsigned read_usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// Helper threads that may run at once, process-wide.
std::atomic<int>& helper_budget() {
    static std::atomic<int> budget{static_cast<int>(usable_cpus()) - 1};
    return budget;
}

// Takes up to want helpers from the budget; returns how many it got.
int take_helpers(int want) {
    auto& budget = helper_budget();
    int free = budget.load(std::memory_order_relaxed);
    for (;;) {
        int got = std::min(want, free);
        if (got <= 0) return 0;
        if (budget.compare_exchange_weak(free, free - got, std::memory_order_acq_rel)) return got;
    }
}

void give_back(int n) { helper_budget().fetch_add(n, std::memory_order_acq_rel); }

} // namespace

unsigned usable_cpus() noexcept {
    static unsigned const n = read_usable_cpus();
    return n;
}

void for_each_slice(std::size_t n, std::size_t min_slice, std::function<void(std::size_t, std::size_t)> const& fn) {
    if (n == 0) return;
    std::size_t possible = std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_slice));
    std::size_t wanted = std::min<std::size_t>(possible, usable_cpus());
    int helpers = wanted > 1 ? take_helpers(static_cast<int>(wanted - 1)) : 0;
    std::size_t slices = static_cast<std::size_t>(helpers) + 1;
    auto bound = [&](std::size_t i) { return n / slices * i + std::min(i, n % slices); };

    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(helpers));
    } catch (...) {
    }
    for (std::size_t i = 1; i < slices; ++i) {
        try {
            threads.emplace_back([&fn, b = bound(i), e = bound(i + 1)] { fn(b, e); });
        } catch (...) {
            fn(bound(i), bound(i + 1));
        }
    }
    fn(0, bound(1));
    for (auto& t : threads) t.join();
    give_back(helpers);
}

} // namespace util

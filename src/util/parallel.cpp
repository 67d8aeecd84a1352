#include "util/parallel.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace util {

namespace {

// The CPUs the process may run on: the main thread's mask (the process's own),
// not the calling thread's, which may have been pinned to one CPU.
struct ProcessCpus {
    cpu_set_t set;
    bool known = false;
    unsigned count = 1;
    ProcessCpus() {
        CPU_ZERO(&set);
        if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
            known = true;
            count = static_cast<unsigned>(CPU_COUNT(&set));
        } else {
            count = std::max(1u, std::thread::hardware_concurrency());
        }
    }
};

ProcessCpus const& process_cpus() {
    static ProcessCpus const cpus;
    return cpus;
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

} // namespace

unsigned usable_cpus() noexcept { return process_cpus().count; }

HelperThreads::HelperThreads(unsigned want, std::function<void()> fn) : fn_(std::move(fn)) {
    taken_ = take_helpers(static_cast<int>(std::min(want, usable_cpus())));
    if (taken_ == 0) return;
    try {
        threads_.reserve(static_cast<std::size_t>(taken_));
    } catch (...) {
        return;   // out of memory: the caller does all the work
    }
    // A new thread starts on its creator's CPU and, for work this short, stays
    // there: helpers of a thread pinned to one CPU (an event loop) would all share
    // it. Each helper may run on every CPU of the process but the caller's.
    pthread_attr_t attr;
    bool have_attr = ::pthread_attr_init(&attr) == 0;
    auto const& cpus = process_cpus();
    if (have_attr && cpus.known) {
        cpu_set_t others = cpus.set;
        int here = ::sched_getcpu();
        if (here >= 0 && CPU_ISSET(here, &others) && CPU_COUNT(&others) > 1) CPU_CLR(here, &others);
        ::pthread_attr_setaffinity_np(&attr, sizeof others, &others);
    }
    for (int i = 0; i < taken_; ++i) {
        pthread_t t;
        // Out of threads: the ones running are enough, the caller does the rest.
        if (::pthread_create(&t, have_attr ? &attr : nullptr, &HelperThreads::run, this) != 0) break;
        threads_.push_back(t);
    }
    if (have_attr) ::pthread_attr_destroy(&attr);
}

void* HelperThreads::run(void* self) {
    static_cast<HelperThreads*>(self)->fn_();
    return nullptr;
}

HelperThreads::~HelperThreads() {
    for (auto t : threads_) ::pthread_join(t, nullptr);
    helper_budget().fetch_add(taken_, std::memory_order_acq_rel);
}

void for_each_slice(std::size_t n, std::size_t min_slice, std::function<void(std::size_t, std::size_t)> const& fn) {
    if (n == 0) return;
    std::size_t possible = std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_slice));
    std::size_t slices = std::min<std::size_t>(possible, usable_cpus());
    auto bound = [&](std::size_t i) { return n / slices * i + std::min(i, n % slices); };
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slices;) fn(bound(i), bound(i + 1));
    };
    if (slices == 1) {
        run();
        return;
    }
    HelperThreads helpers(static_cast<unsigned>(slices - 1), run);
    run();
}

} // namespace util

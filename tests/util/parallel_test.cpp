#include "util/parallel.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every index is covered exactly once, in slices of at least min_slice (except when
// n itself is smaller), whatever n.
TEST(ForEachSlice, CoversEveryIndexOnce) {
    struct Case {
        std::size_t n;
        std::size_t min_slice;
    };
    Case const cases[] = {{0, 1}, {1, 1}, {7, 100}, {1000, 1}, {1001, 512}, {100000, 512}, {5, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " min_slice=" << c.min_slice);
        std::vector<std::atomic<int>> hits(c.n);
        std::mutex m;
        std::vector<std::pair<std::size_t, std::size_t>> slices;
        util::for_each_slice(c.n, c.min_slice, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
            std::lock_guard lock(m);
            slices.emplace_back(b, e);
        });
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
        if (c.n == 0) continue;
        EXPECT_LE(slices.size(), util::usable_cpus());
        for (auto [b, e] : slices) {
            EXPECT_LT(b, e);
            if (slices.size() > 1) EXPECT_GE(e - b, c.min_slice);
        }
    }
}

// Callers on many threads at once never run more slices at the same time than
// there are CPUs (each caller runs one itself; helpers come from one budget).
TEST(ForEachSlice, ConcurrentCallersShareOneBudget) {
    std::atomic<int> running{0}, peak{0};
    auto work = [&](std::size_t, std::size_t) {
        int now = running.fetch_add(1) + 1;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running.fetch_sub(1);
    };
    int const callers = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < 5; ++r) util::for_each_slice(64, 1, work);
        });
    for (auto& t : threads) t.join();
    // Each caller's own slice plus at most usable_cpus() - 1 helpers in all.
    EXPECT_LE(peak.load(), callers + static_cast<int>(util::usable_cpus()) - 1);
    EXPECT_GE(peak.load(), 1);
}

// A caller pinned to one CPU (as an event loop thread may be) still gets helpers
// that may run on every CPU of the process, not on its one CPU.
TEST(ForEachSlice, HelpersOfAPinnedThreadUseEveryCpu) {
    if (util::usable_cpus() < 2) GTEST_SKIP() << "one CPU only";
    std::atomic<int> widest{0};
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        util::for_each_slice(64, 1, [&](std::size_t, std::size_t) {
            cpu_set_t mine;
            CPU_ZERO(&mine);
            sched_getaffinity(0, sizeof mine, &mine);
            int n = CPU_COUNT(&mine);
            int w = widest.load();
            while (n > w && !widest.compare_exchange_weak(w, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    });
    pinned.join();
    EXPECT_EQ(widest.load(), static_cast<int>(util::usable_cpus()));
}

} // namespace

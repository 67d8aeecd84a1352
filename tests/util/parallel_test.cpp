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

// A caller pinned to one CPU (as an event loop thread may be) gets helpers that
// may run on every other CPU of the process, never crowded onto its own.
TEST(ForEachSlice, HelpersOfAPinnedThreadRunBesideIt) {
    if (util::usable_cpus() < 2) GTEST_SKIP() << "one CPU only";
    std::atomic<int> helper_slices{0}, wrong_masks{0};
    std::thread pinned([&] {
        int here = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(here, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        auto caller = std::this_thread::get_id();
        util::for_each_slice(64, 1, [&](std::size_t, std::size_t) {
            if (std::this_thread::get_id() != caller) {
                cpu_set_t mine;
                CPU_ZERO(&mine);
                sched_getaffinity(0, sizeof mine, &mine);
                if (CPU_ISSET(here, &mine) || CPU_COUNT(&mine) != static_cast<int>(util::usable_cpus()) - 1)
                    wrong_masks.fetch_add(1);
                helper_slices.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    });
    pinned.join();
    EXPECT_GT(helper_slices.load(), 0);
    EXPECT_EQ(wrong_masks.load(), 0);
}

} // namespace

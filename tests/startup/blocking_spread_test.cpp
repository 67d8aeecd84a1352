// The blocking-work pool's threads, spread over the process's CPUs at start-up.
#include "dav/engine_setup.hpp"
#include "util/cpus.hpp"
#include "webdav/engine.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <map>
#include <vector>

namespace {

// The CPUs each of the pool's threads may run on, read by one task per thread
// (each held until every thread holds one).
std::vector<std::vector<int>> thread_cpus(boost::asio::thread_pool& pool, unsigned threads) {
    // Sized up front, so tasks can write to different elements at once without the vector moving.
    std::vector<std::vector<int>> out(threads);
    // A thread waiting here cannot take a second task, so each task lands on a thread of its own.
    // The pool must really have this many threads, or the wait never ends.
    std::barrier all_there(threads);
    std::latch done(threads);
    std::atomic<unsigned> next{0};
    for (unsigned i = 0; i < threads; ++i)
        boost::asio::post(pool, [&] {
            all_there.arrive_and_wait();
            cpu_set_t set;
            CPU_ZERO(&set);
            auto& mine = out[next.fetch_add(1)];
            if (::pthread_getaffinity_np(::pthread_self(), sizeof set, &set) == 0)
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &set)) mine.push_back(cpu);
            // Comes last, so that done.wait() returns only when the results are written and the
            // tasks no longer need the captured locals.
            done.count_down();
        });
    done.wait();
    return out;
}

TEST(BlockingThreads, EachThreadTakesOneCpuInTurn) {
    auto cpus = util::usable_cpu_list();
    ASSERT_EQ(cpus.size(), util::usable_cpus());
    if (cpus.size() < 2) GTEST_SKIP() << "a single CPU: nothing to spread";
    auto engine = dav::make_engine(nullptr);
    auto threads = dav::blocking_threads();
    for (auto const& mine : thread_cpus(*engine->blocking_pool(), threads)) EXPECT_EQ(mine, cpus);

    dav::spread_blocking_threads(*engine);
    // Slots are filled in order of arrival, not by thread number, so only the number of threads
    // per CPU can be compared. Five threads on two CPUs would give three and two.
    std::map<int, unsigned> per_cpu, expected;
    for (auto const& mine : thread_cpus(*engine->blocking_pool(), threads)) {
        ASSERT_EQ(mine.size(), 1u);
        ++per_cpu[mine[0]];
    }
    for (unsigned i = 0; i < threads; ++i) ++expected[cpus[i % cpus.size()]];
    EXPECT_EQ(per_cpu, expected);
    engine->finish_blocking();
}

} // namespace

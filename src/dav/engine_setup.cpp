#include "dav/engine_setup.hpp"

#include "util/cpus.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <exception>
#include <latch>

namespace dav {

unsigned blocking_threads() {
    // Sized from the CPUs the process may use, but never fewer than four: the work is
    // mostly waiting for the disk, and one long copy must not hold up every listing.
    return std::max(4u, util::usable_cpus());
}

std::shared_ptr<webdav::Storage> make_storage(std::filesystem::path const& content_dir) {
    auto storage = webdav::make_local_storage(content_dir.string());
    if (!storage) return nullptr;
    return *storage;
}

std::shared_ptr<webdav::Engine const> make_engine(std::shared_ptr<webdav::Storage> storage) {
    webdav::EngineConfig config;
    config.prefix = "/dav";
    config.storage = std::move(storage);
    // The blocking-work pool, made here at start-up and owned by the engine.
    config.blocking = std::make_shared<boost::asio::thread_pool>(blocking_threads());
    return std::make_shared<webdav::Engine const>(std::move(config));
}

void spread_blocking_threads(webdav::Engine const& engine) {
    auto const& pool = engine.blocking_pool();
    auto cpus = util::usable_cpu_list();
    if (!pool || cpus.size() < 2) return;
    unsigned const threads = blocking_threads();
    // One task per thread, each held at the barrier until every thread holds one,
    // so that each thread sets its own CPU exactly once. A task that could not be
    // posted is dropped from the barrier, so the others are not held for ever.
    std::barrier all_there(threads);
    std::latch done(threads);
    std::atomic<unsigned> next{0};
    unsigned posted = 0;
    try {
        for (; posted < threads; ++posted)
            boost::asio::post(*pool, [&] {
                all_there.arrive_and_wait();
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpus[next.fetch_add(1) % cpus.size()], &set);
                ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                done.count_down();
            });
    } catch (std::exception const&) {
    }
    for (unsigned i = posted; i < threads; ++i) {
        all_there.arrive_and_drop();
        done.count_down();
    }
    done.wait();
}

void set_up_dav(app::AppState& state) {
    state.storage = make_storage(state.content_dir);
    state.dav_engine = make_engine(state.storage);
}

} // namespace dav

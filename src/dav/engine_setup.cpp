#include "dav/engine_setup.hpp"

#include "util/cpus.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <algorithm>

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

void set_up_dav(app::AppState& state) {
    state.storage = make_storage(state.content_dir);
    state.dav_engine = make_engine(state.storage);
}

} // namespace dav

#include "dav/engine_setup.hpp"

#include "util/cpus.hpp"
#include "webdav/storage.hpp"

#include <algorithm>

namespace dav {

unsigned blocking_threads() {
    // Sized from the CPUs the process may use, but never fewer than four: the work is
    // mostly waiting for the disk, and one long copy must not hold up every listing.
    return std::max(4u, util::usable_cpus());
}

std::shared_ptr<webdav::Engine const> make_engine(std::filesystem::path const& content_dir) {
    webdav::EngineConfig config;
    config.prefix = "/dav";
    // A content directory that cannot be opened leaves the engine without storage;
    // it then answers each request with its storage error instead of failing start-up.
    if (auto storage = webdav::make_local_storage(content_dir.string())) config.storage = *storage;
    // The blocking-work pool, made here at start-up and owned by the engine.
    config.blocking = std::make_shared<boost::asio::thread_pool>(blocking_threads());
    return std::make_shared<webdav::Engine const>(std::move(config));
}

} // namespace dav

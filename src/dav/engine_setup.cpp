#include "dav/engine_setup.hpp"

#include "webdav/storage.hpp"

namespace dav {

std::shared_ptr<webdav::Engine const> make_engine(std::filesystem::path const& content_dir) {
    webdav::EngineConfig config;
    config.prefix = "/dav";
    // A content directory that cannot be opened leaves the engine without storage;
    // it then answers each request with its storage error instead of failing start-up.
    if (auto storage = webdav::make_local_storage(content_dir.string())) config.storage = *storage;
    return std::make_shared<webdav::Engine const>(std::move(config));
}

} // namespace dav

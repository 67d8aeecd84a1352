#include "dav/engine_setup.hpp"

#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

namespace dav {

std::shared_ptr<webdav::Storage> make_storage(std::filesystem::path const& content_dir) {
    auto storage = webdav::make_local_storage(content_dir.string());
    if (!storage) return nullptr;
    return *storage;
}

std::shared_ptr<webdav::Engine const> make_engine(std::shared_ptr<webdav::Storage> storage) {
    webdav::EngineConfig config;
    config.prefix = "/dav";
    config.storage = std::move(storage);
    return std::make_shared<webdav::Engine const>(std::move(config));
}

void set_up_dav(app::AppState& state) {
    state.storage = make_storage(state.content_dir);
    state.dav_engine = make_engine(state.storage);
}

std::shared_ptr<webdav::Engine const> make_engine(std::filesystem::path const& content_dir) {
    return make_engine(make_storage(content_dir));
}

} // namespace dav

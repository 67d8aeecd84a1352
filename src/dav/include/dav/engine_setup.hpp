#pragma once
// Builds the content directory's storage and the WebDAV engine over it with the
// service's fixed configuration: prefix "/dav", local storage, and the engine's pool
// of blocking-work threads.
#include "app/app_state.hpp"

#include <filesystem>
#include <memory>

namespace webdav {
class Engine;
class Storage;
} // namespace webdav

namespace dav {

// Threads of the engine's blocking-work pool.
unsigned blocking_threads();

// Local storage beneath content_dir; null when the directory cannot be opened (the
// engine then answers each request with its storage error instead of failing
// start-up, and the file endpoints answer 500).
std::shared_ptr<webdav::Storage> make_storage(std::filesystem::path const& content_dir);

// The engine at "/dav" over storage (which may be null, see above).
std::shared_ptr<webdav::Engine const> make_engine(std::shared_ptr<webdav::Storage> storage);

// Fills state.storage from state.content_dir and state.dav_engine over it.
void set_up_dav(app::AppState& state);

// Gives each thread of the engine's blocking-work pool a CPU of its own among the
// process's, in turn (the executable's choice; best effort: a thread whose CPU
// cannot be set stays where it was). Call once, before serving.
void spread_blocking_threads(webdav::Engine const& engine);

} // namespace dav

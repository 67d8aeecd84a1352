#pragma once
// Builds the WebDAV engine over the content directory with the service's fixed
// configuration: prefix "/dav", local storage, fake locks, and its pool of
// blocking-work threads.
#include "webdav/engine.hpp"

#include <filesystem>
#include <memory>

namespace dav {

// Threads of the engine's blocking-work pool.
unsigned blocking_threads();

std::shared_ptr<webdav::Engine const> make_engine(std::filesystem::path const& content_dir);

} // namespace dav

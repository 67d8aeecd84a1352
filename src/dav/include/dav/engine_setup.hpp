#pragma once
// Builds the WebDAV engine over the content directory with the service's fixed
// configuration: prefix "/dav", local storage, fake locks.
#include "webdav/engine.hpp"

#include <filesystem>
#include <memory>

namespace dav {

std::shared_ptr<webdav::Engine const> make_engine(std::filesystem::path const& content_dir);

} // namespace dav

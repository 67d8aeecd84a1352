#pragma once
// The application state: built once at start-up, then shared read-only by every
// handler for the life of the process.
#include "settings/address_set.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace webdav {
class Engine;
class Storage;
} // namespace webdav

namespace app {

struct AppState {
    std::filesystem::path content_dir;        // the resolved content directory
    std::string dav_user;
    std::string dav_pass;
    settings::AddressSet allowed;             // empty admits everyone
    // The content directory's storage (null when it could not be opened), shared by
    // the WebDAV engine and the file endpoints.
    std::shared_ptr<webdav::Storage> storage;
    std::shared_ptr<webdav::Engine const> dav_engine;   // serves /dav over storage
    bool dav_guest = false;
    bool file_api = false;                    // serve /api/files and /api/file
};

} // namespace app

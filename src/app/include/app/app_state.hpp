#pragma once
// The application state: built once at start-up, then shared read-only by every
// handler for the life of the process.
#include "settings/address_set.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace webdav { class Engine; }

namespace app {

struct AppState {
    std::filesystem::path content_dir;        // the resolved content directory
    std::string dav_user;
    std::string dav_pass;
    settings::AddressSet allowed;             // empty admits everyone
    std::shared_ptr<webdav::Engine const> dav_engine;
    bool dav_guest = false;
    bool file_api = false;                    // serve /api/files and /api/file
};

} // namespace app

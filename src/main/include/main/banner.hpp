#pragma once
// The start-up banner printed before the listener opens.
#include <filesystem>
#include <string>

namespace startup {

struct BannerInfo {
    std::filesystem::path socket_path;
    std::filesystem::path content_dir;   // the resolved content directory
    std::string dav_user;
    bool dav_guest = false;
    bool file_api = false;
};

// The banner text, every line ended by "\n". Paths are shown with bytes that are
// not valid UTF-8 replaced by U+FFFD; the password is never shown.
std::string render_banner(BannerInfo const& info);

} // namespace startup

/*
 * Builds the whole start-up text in one string and returns it; printing is left to the caller. Two
 * flags vary it: dav_guest swaps the user name and password lines for a single guest line, and
 * file_api adds the two file routes.
 */
#include "main/banner.hpp"

#include "util/utf8.hpp"

namespace startup {

std::string render_banner(BannerInfo const& info) {
    std::string const rule(50, '=');
    std::string b;
    auto line = [&b](std::string_view s) {
        b += s;
        b += '\n';
    };
    // The lines, their order and the padding that puts every " - " in one column
    // are fixed: people and scripts read them.
    line(rule);
    line("Tarn Editor UI");
    line("Version: 0.1.0");
    line("Socket: " + util::utf8_lossy(info.socket_path.native()));
    line("Content directory: " + util::utf8_lossy(info.content_dir.native()));
    line(rule);
    line("Editor UI:");
    // The dash is the 20th character: "  /" takes 3 and 16 spaces follow.
    line("  /                - File browser");
    line("  /editor          - File browser");
    line("  /edit            - Single file editor");
    line("");
    line("WebDAV:");
    line("  /dav/            - WebDAV endpoint");
    if (info.dav_guest) {
        line("  Auth: Guest access");
    } else {
        line("  Username: " + info.dav_user);
        // A fixed mask, so not even the password's length shows.
        line("  Password: ********");
    }
    line("");
    line("API:");
    line("  POST /rpc        - JSON-RPC proxy");
    line("  WS   /ws/voice   - Voice transcription");
    if (info.file_api) {
        line("  GET  /api/files  - File listing");
        line("  *    /api/file   - File read and write");
    }
    line(rule);
    line("");
    return b;
}

} // namespace startup

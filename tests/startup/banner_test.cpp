/*
 * Compares the complete start-up banner with text put together from shared pieces, then checks the
 * alignment of its route rows separately. The pieces are namespace-scope strings initialised from
 * top to bottom, so rule has to stay above tail, which is built from it.
 */
#include "main/banner.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string const rule = std::string(50, '=') + "\n";

// Yields the 13 lines common to the variants: six up to the second rule, four for the editor, a
// blank one and two for WebDAV.
std::string head(std::string const& socket, std::string const& content) {
    return rule + "Tarn Editor UI\nVersion: 0.1.0\nSocket: " + socket + "\nContent directory: " + content + "\n" +
           rule +
           "Editor UI:\n"
           "  /                - File browser\n"
           "  /editor          - File browser\n"
           "  /edit            - Single file editor\n"
           "\n"
           "WebDAV:\n"
           "  /dav/            - WebDAV endpoint\n";
}

std::string const credentials_block = "  Username: admin\n  Password: ********\n";
std::string const api_block =
    "\n"
    "API:\n"
    "  POST /rpc        - JSON-RPC proxy\n"
    "  WS   /ws/voice   - Voice transcription\n";
std::string const file_api_lines =
    "  GET  /api/files  - File listing\n"
    "  *    /api/file   - File read and write\n";
std::string const tail = rule + "\n";

TEST(Banner, Variants) {
    std::string const sock = "/home/u/tarn/var/sockets/tarn_editor_admin.sock";
    struct Case {
        char const* name;
        startup::BannerInfo info;
        std::string expected;
        std::size_t lines;
    };
    // Broken UTF-8 is replaced, not dropped: \xff and \xfe each become one U+FFFD, while the
    // unfinished \xc3 becomes one and the "(" after it survives.
    Case const cases[] = {
        {"defaults", {sock, "./content", "admin", false, false},
         head(sock, "./content") + credentials_block + api_block + tail, 21},
        {"user shown, password never",
         {sock, "/srv/c", "ünïcode user", false, false},
         head(sock, "/srv/c") + "  Username: ünïcode user\n  Password: ********\n" + api_block + tail, 21},
        {"guest", {sock, "/srv/c", "admin", true, false},
         head(sock, "/srv/c") + "  Auth: Guest access\n" + api_block + tail, 20},
        {"file api", {sock, "/srv/c", "admin", false, true},
         head(sock, "/srv/c") + credentials_block + api_block + file_api_lines + tail, 23},
        {"invalid UTF-8 in paths",
         {"/h/\xff\xfe/s.sock", "/c/a\xc3(b", "admin", true, false},
         head("/h/\xEF\xBF\xBD\xEF\xBF\xBD/s.sock", "/c/a\xEF\xBF\xBD(b") + "  Auth: Guest access\n" + api_block + tail,
         20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const text = startup::render_banner(c.info);
        EXPECT_EQ(text, c.expected);
        // A count written by hand guards against a mistake shared by the pieces. The defaults give
        // 13 for the head, 2 for credentials, 4 for the API and 2 for the tail, which makes 21.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.lines));
    }
}

// Every route row puts " - " at the same column, the file API rows included.
TEST(Banner, RouteColumnLinesUp) {
    auto const text = startup::render_banner({"/s", "/c", "admin", false, true});
    std::size_t rows = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        auto end = text.find('\n', pos);
        auto line = text.substr(pos, end - pos);
        // Steps past the newline. The banner ends with one, so the scan stops exactly at
        // text.size().
        pos = end + 1;
        auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        ++rows;
        // The column is zero-based and belongs to the space before the dash: "  POST /rpc" takes
        // 11 characters and 7 more pad it to 18.
        EXPECT_EQ(dash, 18u) << line;
    }
    // Three editor rows, one for WebDAV, two for the API and two for the file API. Without this
    // count, a banner with no matching rows would pass.
    EXPECT_EQ(rows, 8u);
}

} // namespace

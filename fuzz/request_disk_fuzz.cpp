// The bytes of one client connection against the server over a real content
// directory, with a file and a link outside it. After every input the outside is
// exactly as it was: no request may create, change or remove anything beyond the
// content directory, whatever its path, Destination or body.
// Input: as for the in-memory connection target.
#include "connection_support.hpp"

#include "app/app_state.hpp"
#include "dav/engine_setup.hpp"
#include "main/routes.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// outer/ holds secret.txt, and content/ with a.txt, docs/b.md, a link to the secret
// file and a link to outer/ itself.
struct Tree {
    fs::path outer;
    fs::path content;

    Tree() {
        char tmpl[] = "/tmp/tarn-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl)) fuzzing::fail("mkdtemp");
        outer = fs::canonical(tmpl);
        content = outer / "content";
        std::ofstream(outer / "secret.txt") << "secret";
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(outer, ec);
    }

    void reset_content() const {
        std::error_code ec;
        // Give back any permission a request could have taken away, then start over.
        fs::remove_all(content, ec);
        fs::create_directories(content / "docs");
        std::ofstream(content / "a.txt") << "abcdefghijklmnopqrstuvwxyz";
        std::ofstream(content / "docs" / "b.md") << "# b\n";
        fs::create_symlink(outer / "secret.txt", content / "link.txt");
        fs::create_symlink(outer, content / "up");
    }

    // Every entry beside content/, with its size and time.
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> outside() const {
        std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
        for (auto const& e : fs::directory_iterator(outer)) {
            if (e.path() == content) continue;
            std::error_code ec;
            auto size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
            out[e.path().filename().string()] = {size, e.last_write_time(ec)};
        }
        return out;
    }
};

Tree const& tree() {
    static Tree const t;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    auto const& t = tree();
    static auto const before = t.outside();
    t.reset_content();

    auto state = std::make_shared<app::AppState>();
    state->content_dir = t.content;
    state->dav_user = "admin";
    state->dav_pass = "vorbu";
    dav::set_up_dav(*state);
    state->file_api = true;
    auto router = std::make_shared<http::Handler const>(server::build_router(state));

    fuzzing::serve_connection_bytes(router, bytes);

    if (t.outside() != before) fuzzing::fail("a request changed something outside the content directory");
    return 0;
}

// The bytes of one client connection against the server over a real content
// directory, with a file and a link outside it. After every input the outside is
// exactly as it was: no request may create, change or remove anything beyond the
// content directory, whatever its path, Destination or body.
// Input: as for the in-memory connection target.
#include "fuzz_support.hpp"

#include "app/app_state.hpp"
#include "dav/engine_setup.hpp"
#include "main/routes.hpp"
#include "main/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Peer = asio::local::stream_protocol::socket;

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

asio::awaitable<void> client_write(Peer& peer, std::string_view bytes) {
    // A server that stops reading ends the write early; what it answered is read anyway.
    co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    boost::system::error_code ignored;
    peer.shutdown(Peer::shutdown_send, ignored);
}

asio::awaitable<void> client_read(Peer& peer) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), use_tuple);
        if (ec) break;
    }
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
    state->dav_engine = dav::make_engine(t.content);
    state->file_api = true;
    auto router = std::make_shared<http::Handler const>(server::build_router(state));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fuzzing::fail("socketpair");
    asio::io_context io;
    asio::ip::tcp::socket server_side(io);
    boost::system::error_code ec;
    server_side.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) fuzzing::fail("assign");
    Peer client_side(io, asio::local::stream_protocol(), fds[1]);
    server::serve_connection(std::move(server_side), router);
    asio::co_spawn(io, client_write(client_side, bytes), asio::detached);
    asio::co_spawn(io, client_read(client_side), asio::detached);
    io.run();

    if (t.outside() != before) fuzzing::fail("a request changed something outside the content directory");
    return 0;
}

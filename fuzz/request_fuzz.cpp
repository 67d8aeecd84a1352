// The bytes of one client connection, fed to the in-process server: one or more
// pipelined requests with their bodies, then the end of the client's sending side.
// The server must answer or close, never crash or hang, and what it writes must
// begin as an HTTP/1.1 response. Without the right credentials somewhere in the
// bytes, no request gets past the gate, so the stored tree stays as it was.
#include "fuzz_support.hpp"

#include "app/app_state.hpp"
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

namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<app::AppState> make_state() {
    auto state = std::make_shared<app::AppState>();
    state->content_dir = std::filesystem::temp_directory_path();   // read by no route here
    state->dav_user = "admin";
    state->dav_pass = "vorbu";
    state->dav_engine = fuzzing::make_memory_engine();
    state->file_api = true;
    return state;
}

// "admin:vorbu" in Base64: the only spelling the gate accepts.
constexpr std::string_view credentials = "YWRtaW46dm9yYnU=";

using Peer = asio::local::stream_protocol::socket;

// Writes the request bytes, then half-closes. Runs beside the reader, so a server
// that answers while the client still sends never blocks on a full socket.
asio::awaitable<void> client_write(Peer& peer, std::string_view bytes) {
    // A server that stops reading ends the write early; what it answered is read anyway.
    co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    boost::system::error_code ignored;
    peer.shutdown(Peer::shutdown_send, ignored);
}

// Reads the answer until the server closes.
asio::awaitable<void> client_read(Peer& peer, std::string& out) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), use_tuple);
        out.append(buf, n);
        if (ec) break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<char const*>(data), size);
    // Fresh storage and router for every input, so each run stands alone.
    auto state = make_state();
    static std::string const seeded = fuzzing::snapshot(*state->dav_engine->storage());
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
    std::string answer;
    asio::co_spawn(io, client_write(client_side, bytes), asio::detached);
    asio::co_spawn(io, client_read(client_side, answer), asio::detached);
    io.run();

    // The answer starts like a response, if there is one at all.
    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) fuzzing::fail("answer is not HTTP/1.1");
    if (bytes.find(credentials) == std::string_view::npos &&
        fuzzing::snapshot(*state->dav_engine->storage()) != seeded)
        fuzzing::fail("a request without credentials changed the stored tree");
    return 0;
}

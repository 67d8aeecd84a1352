#pragma once
// Shared by the connection fuzz targets: one client connection's bytes fed to the
// in-process server over a socket pair, the answer read until the server closes.
#include "fuzz_support.hpp"

#include "main/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

namespace fuzzing {

namespace detail {

namespace asio = boost::asio;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Peer = asio::local::stream_protocol::socket;

// Writes the request bytes, then half-closes. Runs beside the reader, so a server
// that answers while the client still sends never blocks on a full socket.
inline asio::awaitable<void> client_write(Peer& peer, std::string_view bytes) {
    // A server that stops reading ends the write early; what it answered is read anyway.
    co_await asio::async_write(peer, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    boost::system::error_code ignored;
    peer.shutdown(Peer::shutdown_send, ignored);
}

// Reads the answer until the server closes.
inline asio::awaitable<void> client_read(Peer& peer, std::string& out) {
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), use_tuple);
        out.append(buf, n);
        if (ec) break;
    }
}

} // namespace detail

// Serves bytes as one connection through router and returns what the server wrote
// before it closed.
inline std::string serve_connection_bytes(std::shared_ptr<http::Handler const> router, std::string_view bytes) {
    namespace asio = boost::asio;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair");
    asio::io_context io;
    asio::ip::tcp::socket server_side(io);
    boost::system::error_code ec;
    server_side.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) fail("assign");
    detail::Peer client_side(io, asio::local::stream_protocol(), fds[1]);

    server::serve_connection(std::move(server_side), std::move(router));
    std::string answer;
    asio::co_spawn(io, detail::client_write(client_side, bytes), asio::detached);
    asio::co_spawn(io, detail::client_read(client_side, answer), asio::detached);
    io.run();
    return answer;
}

} // namespace fuzzing

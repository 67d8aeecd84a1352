#pragma once
// An in-process server on an ephemeral loopback port, and a small client that talks
// to it over real sockets in raw bytes.
#include "app/app_state.hpp"
#include "http/handler.hpp"
#include "main/listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return path_; }
    // Writes a file below the directory (parents created) and returns its path.
    std::filesystem::path write(std::string const& relative, std::string const& content) const;

private:
    std::filesystem::path path_;
};

// An AppState over dir with default credentials "admin"/"vorbu" and the engine built.
std::shared_ptr<app::AppState> make_state(std::filesystem::path const& content_dir);

// The server the executable runs (the same accept loop and per-CPU kind of event
// loops, here `event_loops` of them) on an ephemeral loopback port.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<app::AppState const> state, unsigned event_loops = 2,
                        server::ConnectionOptions options = {});
    // The server with `handler` in place of the route table.
    explicit TestServer(http::Handler handler, unsigned event_loops = 2, server::ConnectionOptions options = {});
    ~TestServer();
    unsigned short port() const { return port_; }

private:
    // The state served, when the server was made from one: its engine's pool is
    // ended (finish_blocking) before the loops go.
    std::shared_ptr<app::AppState const> state_;
    // Declared first: the connections on the loops outlive the accept loop.
    server::EventLoops loops_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread accept_thread_;
    unsigned short port_ = 0;
};

struct Reply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;   // in wire order
    std::string body;
    std::optional<std::string> header(std::string const& name) const;   // first, case-insensitive
    std::size_t count(std::string const& name) const;
};

// Connects, sends the bytes, optionally half-closes, and reads until the server
// closes or timeout_ms passes with nothing more to read.
std::string roundtrip(unsigned short port, std::string const& bytes, bool half_close = false, int timeout_ms = 3000);

// Opens a TCP connection to 127.0.0.1:port and returns its descriptor; -1 when the
// connection cannot be made.
int connect_loopback(unsigned short port);

// Parses every complete response in the bytes (responses to HEAD requests are
// marked by passing their positions in head_indexes).
std::vector<Reply> parse_replies(std::string const& bytes, std::vector<std::size_t> const& head_indexes = {});

// One request with "Connection: close"; headers are full lines without CRLF.
Reply request(unsigned short port, std::string const& method, std::string const& target,
              std::vector<std::string> const& headers = {}, std::string const& body = {});

} // namespace testing_support

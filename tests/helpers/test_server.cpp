/*
 * Runs the real router and accept loop inside the test process and talks to them over loopback
 * sockets. A test makes a TempDir, builds a state over it with make_state and hands that to a
 * TestServer, which accepts on its own thread while connections are served on separate event
 * loops. On the client side request() composes the bytes, roundtrip() sends them and collects the
 * answer, and parse_replies() turns it into Reply values. Tests that need malformed or pipelined
 * input can call the lower two directly.
 */
#include "test_server.hpp"

#include "dav/engine_setup.hpp"
#include "main/routes.hpp"
#include "main/listener.hpp"
#include "webdav/engine.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = fs::temp_directory_path() / ("tarn-test-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false when the name is already taken, so the directory is new
        // to this object, and the destructor may delete all of it.
        if (fs::create_directory(p, ec)) {
            // Resolves links in the temporary path itself, so path() has none in it.
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Setting permissions follows links and would change a target outside the directory, so
        // links are skipped. A directory gets its bits back before increment() tries to open it,
        // which lets the walk go down into it.
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string const& relative, std::string const& content) const {
    auto p = path_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the path is returned. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::shared_ptr<app::AppState> make_state(fs::path const& content_dir) {
    auto state = std::make_shared<app::AppState>();
    state->content_dir = content_dir;
    state->dav_user = "admin";
    state->dav_pass = "vorbu";
    // Comes last because it works from the state, whose directory and credentials have to be
    // filled in by then.
    dav::set_up_dav(*state);
    return state;
}

TestServer::TestServer(std::shared_ptr<app::AppState const> state, unsigned event_loops,
                       server::ConnectionOptions options)
    : TestServer(server::build_router(state), event_loops, options) {
    // Runs after the other constructor has finished, so build_router has already had its copy of
    // the pointer and the server is accepting.
    state_ = std::move(state);
}

TestServer::TestServer(http::Handler handler, unsigned event_loops, server::ConnectionOptions options)
    : loops_(event_loops), acceptor_(io_) {
    // Port 0 lets the kernel pick a free port, which is read back below, so servers can run side
    // by side.
    auto ec = server::open_listener(acceptor_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    if (ec) throw std::runtime_error("listen: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    // Has to come before the thread starts: io_.run() returns as soon as it finds no work, and the
    // accept loop would never run.
    server::serve(acceptor_, std::move(handler), loops_, options);
    accept_thread_ = std::thread([this] { io_.run(); });
}

// Teardown in the order the work refers to itself: the accept loop, then the
// connections' loops (stopped, still there), then the blocking work still running
// or queued, which finishes by posting to those loops, and only then the loops.
TestServer::~TestServer() {
    io_.stop();
    accept_thread_.join();
    loops_.stop();
    // state_ is null for a server made from a bare handler.
    if (state_ && state_->dav_engine) state_->dav_engine->finish_blocking();
}

std::optional<std::string> Reply::header(std::string const& name) const {
    for (auto const& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
}

std::size_t Reply::count(std::string const& name) const {
    std::size_t c = 0;
    for (auto const& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) ++c;
    return c;
}

// The caller owns the descriptor and has to close it.
int connect_loopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string roundtrip(unsigned short port, std::string const& bytes, bool half_close, int timeout_ms) {
    int fd = connect_loopback(port);
    if (fd < 0) throw std::runtime_error("connect failed");
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A failed send only stops the sending, as the server may
        // have answered before taking the whole body.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole exchange, so a slow but steady answer
        // is read to its end.
        int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<Reply> parse_replies(std::string const& bytes, std::vector<std::size_t> const& head_indexes) {
    namespace bhttp = boost::beast::http;
    std::vector<Reply> out;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        bhttp::response_parser<bhttp::string_body> parser;
        // Without eager, put() stops after the header and leaves the body unparsed.
        parser.eager(true);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        // out.size() is the position of the reply being parsed. A reply to HEAD may announce a
        // length but carries no body, so without skip the parser would wait for bytes that never
        // come.
        if (std::find(head_indexes.begin(), head_indexes.end(), out.size()) != head_indexes.end()) parser.skip(true);
        boost::system::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == bhttp::error::need_more && !parser.is_done()) {
            // A close-delimited body ends with the data.
            parser.put_eof(ec);
        }
        // An incomplete or malformed reply ends the parsing; the complete ones before it are still
        // returned.
        if (ec || !parser.is_done()) break;
        auto& m = parser.get();
        Reply r;
        r.status = m.result_int();
        for (auto const& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = m.body();
        out.push_back(std::move(r));
        rest.remove_prefix(used);
    }
    return out;
}

Reply request(unsigned short port, std::string const& method, std::string const& target,
              std::vector<std::string> const& headers, std::string const& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    bool has_length = false;
    for (auto const& h : headers) {
        req += h + "\r\n";
        if (strncasecmp(h.c_str(), "content-length:", 15) == 0 || strncasecmp(h.c_str(), "transfer-encoding:", 18) == 0)
            has_length = true;
    }
    // An empty POST or PUT still announces Content-Length: 0. A length or transfer encoding given
    // by the caller is left alone, so tests can send a wrong one.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    auto bytes = roundtrip(port, req);
    auto replies = parse_replies(bytes, method == "HEAD" ? std::vector<std::size_t>{0} : std::vector<std::size_t>{});
    // Status 0 tells the caller that no complete reply arrived.
    if (replies.empty()) return Reply{};
    return replies.front();
}

} // namespace testing_support

#pragma once
// Runs the engine in process on one request at a time, without sockets.
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace davtest {

// A file's whole content, and a file written with exactly the text given.
inline std::string slurp(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void spit(std::filesystem::path const& p, std::string const& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

// Whether this process has a mount namespace of its own, where a test may mount
// file systems: made at the first call; only root may, and only while the process
// has one thread.
inline bool own_mount_namespace() {
    static bool const unshared =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return unshared;
}

struct Call {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    bool declare_length = true;   // false: the body comes without a Content-Length
};

struct Answer {
    unsigned status = 0;
    util::HeaderList headers;
    std::string body;             // the buffered body, or the stream read to its end
    bool close = false;
    bool streamed = false;
    bool stream_failed = false;   // the stream reported an error before its end

    std::string header(std::string_view name) const { return std::string(headers.get(name).value_or("<none>")); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs one request to completion and returns the engine's response as it stands
// (a streamed body is left unread).
inline webdav::Response respond(webdav::Engine const& engine, std::string const& method, std::string const& target,
                                Headers const& header_lines, util::BodyReader& body) {
    util::HeaderList headers;
    for (auto const& [n, v] : header_lines) headers.add(n, v);
    webdav::Request request{method, target, headers, body};
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, engine.handle(request), boost::asio::use_future);
    io.run();
    return future.get();
}

// The same with an in-memory body.
inline webdav::Response respond(webdav::Engine const& engine, std::string const& method, std::string const& target,
                                Headers const& header_lines = {}, std::string body = {}) {
    util::StringBodyReader reader(std::move(body));
    return respond(engine, method, target, header_lines, reader);
}

// The value of the first header of that name, "" when there is none.
inline std::string header_value(webdav::Response const& r, std::string_view name) {
    auto v = r.headers.get(name);
    return v ? std::string(*v) : std::string();
}

// Runs call; its body comes from reader when given, else from call.body.
inline Answer run(webdav::Engine const& engine, Call const& call, util::BodyReader* reader = nullptr) {
    util::StringBodyReader string_body(call.body, call.declare_length);
    webdav::Response r = respond(engine, call.method, call.target, call.headers, reader ? *reader : string_body);
    Answer a;
    a.status = r.status;
    a.headers = r.headers;
    a.close = r.close;
    a.body = r.body;
    if (r.stream) {
        a.streamed = true;
        std::vector<char> buf(7000);   // odd size: parts straddle reads
        for (;;) {
            auto n = r.stream->read(buf);
            if (!n) {
                a.stream_failed = true;
                break;
            }
            if (*n == 0) break;
            a.body.append(buf.data(), *n);
        }
    }
    return a;
}

// A body that delivers its bytes, then fails as a connection cut mid-upload does.
class CutBodyReader final : public util::BodyReader {
public:
    CutBodyReader(std::string part, std::uint64_t declared) : part_(std::move(part)), declared_(declared) {}
    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) override {
        if (pos_ == part_.size()) co_return boost::system::error_code(boost::asio::error::connection_reset);
        std::size_t n = std::min(buf.size(), part_.size() - pos_);
        std::copy_n(part_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }

private:
    std::string part_;
    std::size_t pos_ = 0;
    std::uint64_t declared_;
};

// A namespace URI of 64 characters, and n short empty elements in it under the
// prefix "x", declared once by whatever element holds them: the request form in
// which an answer that declared the namespace per echoed element grew ten-fold.
inline std::string const long_namespace = "http://example.com/" + std::string(45, 'n');
inline std::string short_elements(std::size_t n, bool same_name = false) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += same_name ? "<x:p/>" : "<x:p" + std::to_string(i) + "/>";
    return out;
}
// How large an answer to a body of request_size bytes may be, per resource.
inline std::size_t answer_bound(std::size_t request_size) { return 2 * request_size + 4096; }

inline webdav::Engine make_engine(std::shared_ptr<webdav::Storage> storage) {
    webdav::EngineConfig config;
    config.storage = std::move(storage);
    return webdav::Engine(std::move(config));
}

} // namespace davtest

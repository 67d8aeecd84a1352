#pragma once
// The WebDAV engine (RFC 4918) over a Storage. It takes one complete request and
// yields one complete response; it never throws and never fails otherwise: every
// error becomes a response.
#include "util/body.hpp"
#include "util/header_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace webdav {

class Storage;

struct Request {
    std::string_view method;      // as sent, e.g. "PROPFIND"
    std::string_view target;      // request target as sent, path still begins with the prefix
    util::HeaderList const& headers;
    util::BodyReader& body;       // streamed; the engine reads what it needs
};

struct Response {
    unsigned status = 200;
    util::HeaderList headers;     // in the order they go out; Content-Length is set by the engine
    std::string body;             // used when stream is null
    std::unique_ptr<util::BodySource> stream;  // streamed body (file downloads)
    std::optional<std::uint64_t> stream_length; // its exact length, when known
    bool close = false;           // the connection must close after this answer
};

struct EngineConfig {
    std::string prefix = "/dav";
    std::shared_ptr<Storage> storage;
    // Threads for file-system work that may take long (recursive COPY and DELETE,
    // copying a file's bytes, large listings): the request waits for it there and
    // resumes on the executor it came from, so its event loop serves the other
    // connections meanwhile. Null: the work runs inline on the caller's thread (the
    // engine's own tests and fuzz targets, which have no event loop to keep free).
    std::shared_ptr<boost::asio::thread_pool> blocking;
};

class Engine {
public:
    explicit Engine(EngineConfig config);
    ~Engine();

    // Serves one request. Thread-safe: any number of requests at once.
    boost::asio::awaitable<Response> handle(Request const& request) const;
    // The pool the engine's long file-system work runs on (null: inline), for
    // other endpoints over the same storage.
    std::shared_ptr<boost::asio::thread_pool> const& blocking_pool() const noexcept { return config_.blocking; }
    // Runs the work queued on the pool to its end and ends the pool's threads. For
    // shutting down: call it once the event loops are stopped and before they are
    // destroyed, since that work resumes (posts to) the loops of its requests; the
    // pool takes no work afterwards. Never from one of the pool's own threads.
    void finish_blocking() const noexcept {
        if (config_.blocking) config_.blocking->join();
    }

private:
    EngineConfig config_;
};

} // namespace webdav

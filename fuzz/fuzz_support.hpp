#pragma once
// Shared pieces of the fuzz targets: an engine over in-memory storage with a small
// tree in it, and a runner that drives one engine request to its end without sockets.
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzzing {

// Stops the run with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(char const* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void put_file(webdav::Storage& storage, std::string_view path, std::string_view content) {
    auto w = storage.open_write(path);
    if (!w) fail("seed open_write", path);
    if (!(*w)->write(std::span<char const>(content.data(), content.size()))) fail("seed write", path);
    if (!(*w)->commit()) fail("seed commit", path);
}

// In-memory storage holding: a.txt (26 bytes), docs/ with b.md and docs/sub/c.bin,
// and empty/.
inline std::shared_ptr<webdav::Storage> make_seeded_storage() {
    auto storage = webdav::make_memory_storage();
    put_file(*storage, "a.txt", "abcdefghijklmnopqrstuvwxyz");
    if (!storage->make_directory("docs")) fail("seed mkdir docs");
    put_file(*storage, "docs/b.md", "# title\n\nsome text\n");
    if (!storage->make_directory("docs/sub")) fail("seed mkdir docs/sub");
    put_file(*storage, "docs/sub/c.bin", std::string(3000, '\x7f'));
    if (!storage->make_directory("empty")) fail("seed mkdir empty");
    return storage;
}

inline std::shared_ptr<webdav::Engine const> make_memory_engine() {
    webdav::EngineConfig config;
    config.prefix = "/dav";
    config.storage = make_seeded_storage();
    return std::make_shared<webdav::Engine const>(std::move(config));
}

// Every entry of the tree with its type, size and content, in a fixed order.
inline std::string snapshot(webdav::Storage const& storage, std::string const& path = "") {
    std::string out;
    auto entries = storage.list(path, true);
    if (!entries) return "<unlistable " + path + ">";
    std::sort(entries->begin(), entries->end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    for (auto const& e : *entries) {
        std::string child = path.empty() ? e.name : path + "/" + e.name;
        out += child + (e.stat.is_directory() ? "/\n" : " " + std::to_string(e.stat.size) + "\n");
        if (e.stat.is_directory()) {
            out += snapshot(storage, child);
        } else if (auto r = storage.open_read(child)) {
            std::vector<char> buf(e.stat.size + 1);
            auto n = (*r)->read_at(0, std::span<char>(buf.data(), buf.size()));
            if (n) out.append(buf.data(), *n);
            out += "\n";
        }
    }
    return out;
}

struct Outcome {
    webdav::Response response;
    std::string body;          // the buffered body or the stream read to its end
    bool stream_failed = false;
};

// Runs one request through the engine and reads a streamed answer to its end.
inline Outcome run_engine(webdav::Engine const& engine, std::string_view method, std::string_view target,
                          util::HeaderList const& headers, std::string body, bool declare_length = true) {
    util::StringBodyReader reader(std::move(body), declare_length);
    webdav::Request request{method, target, headers, reader};
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, engine.handle(request), boost::asio::use_future);
    io.run();
    Outcome out{future.get(), {}, false};
    out.body = out.response.body;
    if (out.response.stream) {
        std::vector<char> buf(4096);
        for (;;) {
            auto n = out.response.stream->read(buf);
            if (!n) {
                out.stream_failed = true;
                break;
            }
            if (*n == 0) break;
            out.body.append(buf.data(), *n);
        }
    }
    return out;
}

// Checks that hold for every engine answer: a real status, a streamed body exactly
// as long as announced, and no Content-Length that disagrees with a buffered body.
inline void check_answer(Outcome const& o, bool head = false) {
    auto const& r = o.response;
    if (r.status < 100 || r.status > 599) fail("status out of range", std::to_string(r.status));
    if (r.stream && r.stream_length && !o.stream_failed && o.body.size() != *r.stream_length)
        fail("streamed body length differs from the announced one");
    if (!r.stream && !head) {
        if (auto cl = r.headers.get("content-length"); cl && r.status != 304 && *cl != std::to_string(r.body.size()))
            fail("content-length differs from the body", *cl);
    }
}

} // namespace fuzzing

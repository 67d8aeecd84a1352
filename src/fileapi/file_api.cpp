#include "fileapi/file_api.hpp"

#include "gate/credentials.hpp"
#include "webdav/blocking.hpp"
#include "webdav/engine.hpp"
#include "webdav/resource_path.hpp"
#include "webdav/status.hpp"
#include "webdav/storage.hpp"

#include "util/percent.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace fileapi {
namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out.append(buf);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

// The answer to a storage failure: the status and close flag from the engine's
// one table, with the endpoints' short text for it.
http::Response storage_failure(webdav::error_code const& ec) {
    auto failure = webdav::failure_status(ec);
    std::string_view text;
    switch (failure.status) {
    case 400:
    case 409:
    case 414: text = "Invalid path"; break;
    case 403: text = "Access denied"; break;
    case 404: text = "Not found"; break;
    case 507: text = "Insufficient storage"; break;
    default: text = "Internal error"; break;
    }
    auto r = http::plain_text(static_cast<http::Status>(failure.status), text);
    r.close = failure.close;
    return r;
}

// As storage_failure, except that a directory where a file is asked for is the
// client's mistake (400 "Not a file"), not a method the resource lacks.
http::Response file_failure(webdav::error_code const& ec) {
    if (ec == webdav::StorageError::is_directory) return http::plain_text(http::Status::bad_request, "Not a file");
    return storage_failure(ec);
}

// Resolves the "path" query value beneath the content directory by the same rules
// as WebDAV paths (the value is already decoded, so each segment is re-encoded for
// the resolver: a "%" in a file name stays a "%").
std::optional<webdav::ResourcePath> resolve_query_path(http::Request const& request) {
    auto value = query_parameter(request.query(), "path");
    if (!value) {
        // Absent means the root; present but undecodable is an invalid path.
        if (query_parameter(request.query(), "path", true)) return std::nullopt;
        value = std::string();
    }
    if (value->find('\0') != std::string::npos) return std::nullopt;
    std::string target;
    std::size_t start = 0;
    while (start <= value->size()) {
        auto end = value->find('/', start);
        if (end == std::string::npos) end = value->size();
        target.push_back('/');
        target += webdav::encode_segment(std::string_view(*value).substr(start, end - start));
        start = end + 1;
    }
    auto resolved = webdav::resolve_target(target, "");
    if (!resolved) return std::nullopt;
    return *resolved;
}

// The pool the engine runs its long file-system work on (null: inline), which the
// endpoints share: their disk work waits there, not on the event loop.
std::shared_ptr<boost::asio::thread_pool> const& blocking_pool(app::AppState const& state) {
    static std::shared_ptr<boost::asio::thread_pool> const none;
    return state.dav_engine ? state.dav_engine->blocking_pool() : none;
}

// The JSON listing of the directory at path: its files and folders, by name.
http::Response listing_answer(webdav::Storage const& storage, webdav::ResourcePath const& path) {
    auto st = storage.stat(path.relative());
    if (!st) return storage_failure(st.error());
    if (!st->is_directory()) return http::plain_text(http::Status::bad_request, "Not a directory");
    // Symbolic links and temporary upload files are left out, as in WebDAV listings.
    auto entries = storage.list(path.relative());
    if (!entries) return storage_failure(entries.error());
    std::sort(entries->begin(), entries->end(), [](auto const& a, auto const& b) { return a.name < b.name; });

    std::string prefix = path.relative();
    if (!prefix.empty()) prefix.push_back('/');
    std::string json;
    json.reserve(entries->size() * 80 + 2);
    json.push_back('[');
    bool first = true;
    for (auto const& e : *entries) {
        if (e.stat.type == webdav::EntryType::other) continue;
        if (!first) json.push_back(',');
        first = false;
        json.append("{\"name\":");
        append_json_string(json, e.name);
        json.append(",\"path\":");
        append_json_string(json, prefix + e.name);
        json.append(",\"is_dir\":");
        json.append(e.stat.is_directory() ? "true" : "false");
        json.append(",\"size\":");
        json.append(e.stat.is_directory() ? "null" : std::to_string(e.stat.size));
        json.push_back('}');
    }
    json.push_back(']');
    http::Response r(http::Status::ok);
    r.headers.set(http::bhttp::field::content_type, "application/json");
    r.headers.set(http::bhttp::field::cache_control, "no-store");
    r.body = std::move(json);
    return r;
}

// Writes the body into stream: it is read here and gathered a buffer at a time for
// the pool to write. Nothing when all of it was written; otherwise the answer: a
// failed write's, 413 as soon as the body passes file_api_body_limit (the piece
// that passes it is not written), 400 when it cannot be read. What was read
// before an outcome is written first, so that a failed write wins over a later
// one, as it would had each piece been written as it came.
boost::asio::awaitable<std::optional<http::Response>> store_body(
    std::shared_ptr<boost::asio::thread_pool> const& pool, webdav::WriteStream& stream, util::BodyReader& body) {
    std::vector<char> buf(64 * 1024);
    std::size_t filled = 0;
    std::uint64_t total = 0;
    std::optional<http::Response> failed;
    for (;;) {
        auto n = co_await body.read_some(std::span<char>(buf).subspan(filled));
        if (n && *n == 0) break;
        if (!n || total + *n > file_api_body_limit) {
            failed = !n ? http::plain_text(http::Status::bad_request, "Upload failed")
                        : http::plain_text(http::Status::payload_too_large, "File too large");
            failed->close = true;
            break;
        }
        total += *n;
        filled += *n;
        if (filled < buf.size()) continue;
        auto w = co_await webdav::run_blocking(pool, [&] { return stream.write(buf); });
        filled = 0;
        if (!w) co_return storage_failure(w.error());
    }
    if (filled > 0) {
        auto w = co_await webdav::run_blocking(pool, [&] { return stream.write({buf.data(), filled}); });
        if (!w) co_return storage_failure(w.error());
    }
    co_return failed;
}

} // namespace

std::optional<std::string> query_parameter(std::string_view query, std::string_view name, bool raw) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        auto key = util::percent_decode(pair.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (key && *key == name) return raw ? std::optional<std::string>(std::string(value)) : util::percent_decode(value, true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

boost::asio::awaitable<http::Response> file_listing(app::AppState const& state, webdav::Storage* storage,
                                                    http::Request& request) {
    if (auto refusal = gate::authorize(state, request)) co_return std::move(*refusal);
    if (request.method() != http::Verb::get && request.method() != http::Verb::head) {
        http::Response r(http::Status::method_not_allowed);
        r.headers.set(http::bhttp::field::allow, "GET,HEAD");
        co_return r;
    }
    auto path = resolve_query_path(request);
    if (!path) co_return http::plain_text(http::Status::bad_request, "Invalid path");
    if (!storage) co_return http::plain_text(http::Status::internal_server_error, "Internal error");

    // The directory is read, and its answer written, on the engine's blocking pool.
    co_return co_await webdav::run_blocking(blocking_pool(state), [&] { return listing_answer(*storage, *path); });
}

boost::asio::awaitable<http::Response> file_content(app::AppState const& state, webdav::Storage* storage,
                                                    http::Request& request) {
    if (auto refusal = gate::authorize(state, request)) co_return std::move(*refusal);
    bool read = request.method() == http::Verb::get || request.method() == http::Verb::head;
    if (!read && request.method() != http::Verb::post) {
        http::Response r(http::Status::method_not_allowed);
        r.headers.set(http::bhttp::field::allow, "GET,HEAD,POST");
        co_return r;
    }
    auto path = resolve_query_path(request);
    if (!path || path->is_root()) co_return http::plain_text(http::Status::bad_request, "Invalid path");
    if (!storage) co_return http::plain_text(http::Status::internal_server_error, "Internal error");

    if (read) {
        auto file = storage->open_read(path->relative());
        if (!file) co_return file_failure(file.error());
        if ((*file)->stat().is_directory()) co_return http::plain_text(http::Status::bad_request, "Not a file");
        // Streamed as the connection takes it, like a WebDAV download.
        std::shared_ptr<webdav::FileReader> reader = std::move(*file);
        auto size = reader->stat().size;
        http::Response r(http::Status::ok);
        r.headers.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
        r.headers.set(http::bhttp::field::cache_control, "no-store");
        r.body = http::StreamBody{webdav::file_body(std::move(reader), 0, size), size};
        co_return r;
    }

    // Store the body as the file's new content: a temporary file renamed over the
    // target only once the whole body has arrived.
    if (auto declared = request.body.declared_length(); declared && *declared > file_api_body_limit) {
        auto r = http::plain_text(http::Status::payload_too_large, "File too large");
        r.close = true;
        co_return r;
    }
    // The disk work waits on the engine's blocking pool: the parent's check, the
    // opening of the temporary file, each write, and the commit.
    auto const& pool = blocking_pool(state);
    std::unique_ptr<webdav::WriteStream> stream;
    auto refused = co_await webdav::run_blocking(pool, [&]() -> std::optional<http::Response> {
        auto parent = storage->stat(path->parent().relative());
        if (!parent) {
            if (parent.error() == webdav::make_error_code(webdav::StorageError::not_found))
                return http::plain_text(http::Status::conflict, "Parent folder not found");
            return storage_failure(parent.error());
        }
        if (!parent->is_directory()) return http::plain_text(http::Status::conflict, "Parent is not a folder");
        auto opened = storage->open_write(path->relative());
        if (!opened) return file_failure(opened.error());
        stream = std::move(*opened);
        return std::nullopt;
    });
    if (refused) co_return std::move(*refused);

    if (auto failed = co_await store_body(pool, *stream, request.body)) {
        co_await webdav::run_blocking(pool, [&] { stream->abort(); });
        co_return std::move(*failed);
    }
    auto done = co_await webdav::run_blocking(pool, [&] {
        auto committed = stream->commit();
        if (!committed) stream->abort();
        return committed;
    });
    if (!done) co_return storage_failure(done.error());
    co_return http::Response(http::Status::no_content);
}

} // namespace fileapi

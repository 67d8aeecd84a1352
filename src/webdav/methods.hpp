#pragma once
// Internal to the engine: the context every method handler gets, the handlers, and
// the helpers they share. One file per method group implements them.
#include "webdav/blocking.hpp"
#include "webdav/engine.hpp"
#include "webdav/header_formats.hpp"
#include "webdav/resource_path.hpp"
#include "webdav/status.hpp"
#include "webdav/storage.hpp"

#include "util/http_date.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace webdav {

// Request bodies read into memory (XML) stop here: 413 beyond.
inline constexpr std::size_t xml_body_limit = 1 << 20;
// Uploads and downloads move in chunks of this size.
inline constexpr std::size_t io_chunk = 256 * 1024;

struct Context {
    EngineConfig const& config;
    Storage& storage;
    Request const& request;
    ResourcePath path;        // the resolved request target
    bool microsoft = false;   // user-agent contains "Microsoft" (case-sensitive)

    std::string_view prefix() const { return config.prefix; }
    std::optional<std::string_view> header(std::string_view name) const { return request.headers.get(name); }
    // The href of a resource path; collections get a trailing "/".
    std::string href(ResourcePath const& p, bool collection) const { return p.href(config.prefix, collection); }
};

// run_blocking (webdav/blocking.hpp) on the engine's pool.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Context const& ctx, Fn fn) {
    co_return co_await run_blocking(ctx.config.blocking, std::move(fn));
}

// True when a segment of p is an upload temporary's name, which no request may
// address (the engine answers 403).
inline bool names_temporary(ResourcePath const& p) {
    for (auto const& s : p.segments)
        if (is_temporary_name(s)) return true;
    return false;
}

// Method handlers. Each always answers; none throws.
boost::asio::awaitable<Response> get_or_head(Context& ctx, bool head);
boost::asio::awaitable<Response> put(Context& ctx);
boost::asio::awaitable<Response> patch(Context& ctx);
boost::asio::awaitable<Response> mkcol(Context& ctx);
boost::asio::awaitable<Response> remove(Context& ctx);
boost::asio::awaitable<Response> copy_or_move(Context& ctx, bool move);
boost::asio::awaitable<Response> options(Context& ctx);
boost::asio::awaitable<Response> propfind(Context& ctx);
boost::asio::awaitable<Response> proppatch(Context& ctx);
boost::asio::awaitable<Response> lock(Context& ctx);
boost::asio::awaitable<Response> unlock(Context& ctx);

// Reads the whole request body, failing with DavError::too_large past limit bytes
// (or when the declared length is already beyond it), or DavError::transport when
// the connection fails.
boost::asio::awaitable<Result<std::string>> read_body(Context& ctx, std::size_t limit = xml_body_limit);

// HTTP and RFC 3339 dates, shared with the rest of the server.
using util::http_date;
using util::parse_http_date;
using util::rfc3339_date;
using util::append_http_date;
using util::append_rfc3339_date;

// The media type for a file name by its extension; "application/octet-stream" when
// unknown; "httpd/unix-directory" is the caller's business for collections.
std::string content_type_for(std::string_view name);

// The value of the Depth header: 0, 1 or infinity; nothing when absent; DavError
// bad_request when it holds anything else.
enum class Depth { zero, one, infinity };
Result<std::optional<Depth>> parse_depth(Context const& ctx);

} // namespace webdav

namespace webdav {

// Entity tags and preconditions (RFC 9110 §13, RFC 4918 §10.4).

// Evaluates If-Match, If-None-Match, If-Unmodified-Since and (for GET and HEAD)
// If-Modified-Since against the resource's status (nothing when it does not
// exist), in the order RFC 9110 §13.2.2 gives. Returns the refusal (304 or 412)
// when a precondition fails.
std::optional<unsigned> check_preconditions(Context const& ctx, std::optional<Stat> const& st, bool get_or_head);

// Evaluates the WebDAV "If" header (RFC 4918 §10.4). Lock tokens are accepted
// without lookup (locks are never kept), except "DAV:no-lock", which never
// matches; entity tags are compared with the current tag of the resource each list
// names. Returns true when the header is absent or one of its lists holds;
// DavError::bad_request when it is malformed.
Result<bool> evaluate_if_header(Context const& ctx);

} // namespace webdav

// Engine::handle: resolves the target, evaluates the "If" header, dispatches by
// method and completes every answer (Content-Length, client quirks).
#include "methods.hpp"

#include <exception>

namespace webdav {

Engine::Engine(EngineConfig config) : config_(std::move(config)) {}
Engine::~Engine() = default;

namespace {

enum class Method { get, head, put, patch, options, propfind, proppatch, mkcol, copy, move, del, lock, unlock };

// Method names are case-sensitive (RFC 9110 §9.1).
std::optional<Method> method_of(std::string_view m) {
    static constexpr std::pair<std::string_view, Method> table[] = {
        {"GET", Method::get},         {"HEAD", Method::head},     {"PUT", Method::put},
        {"PATCH", Method::patch},     {"OPTIONS", Method::options}, {"PROPFIND", Method::propfind},
        {"PROPPATCH", Method::proppatch}, {"MKCOL", Method::mkcol}, {"COPY", Method::copy},
        {"MOVE", Method::move},       {"DELETE", Method::del},    {"LOCK", Method::lock},
        {"UNLOCK", Method::unlock},
    };
    for (auto const& [name, method] : table)
        if (name == m) return method;
    return std::nullopt;
}

boost::asio::awaitable<Response> dispatch(Context& ctx, Method m) {
    switch (m) {
    case Method::get: return get_or_head(ctx, false);
    case Method::head: return get_or_head(ctx, true);
    case Method::put: return put(ctx);
    case Method::patch: return patch(ctx);
    case Method::options: return options(ctx);
    case Method::propfind: return propfind(ctx);
    case Method::proppatch: return proppatch(ctx);
    case Method::mkcol: return mkcol(ctx);
    case Method::copy: return copy_or_move(ctx, false);
    case Method::move: return copy_or_move(ctx, true);
    case Method::del: return remove(ctx);
    case Method::lock: return lock(ctx);
    case Method::unlock: return unlock(ctx);
    }
    return options(ctx);
}

boost::asio::awaitable<Response> serve(EngineConfig const& config, Request const& request) {
    // Unknown methods first: 501, and the connection closes.
    auto method = method_of(request.method);
    if (!method) co_return failure_response(make_error_code(DavError::unknown_method));

    auto path = resolve_target(request.target, config.prefix);
    if (!path) co_return failure_response(path.error());

    // Names of upload temporaries are the storage's own: no request reaches one.
    if (names_temporary(*path)) co_return status_response(403);

    Context ctx{config, *config.storage, request, std::move(*path)};
    if (auto ua = request.headers.get("user-agent")) ctx.microsoft = ua->find("Microsoft") != std::string_view::npos;

    // RFC 4918 §10.4: the "If" header is a precondition of every method.
    auto holds = evaluate_if_header(ctx);
    if (!holds) co_return failure_response(holds.error());
    if (!*holds) co_return status_response(412);

    co_return co_await dispatch(ctx, *method);
}

} // namespace

boost::asio::awaitable<Response> options(Context& ctx) {
    Response r = status_response(200);
    // RFC 4918 §10.1: class 1 and 2 compliance; MS-Author-Via makes Windows use WebDAV.
    r.headers.set("DAV", "1, 2");
    r.headers.set("MS-Author-Via", "DAV");
    r.headers.set("Allow", "OPTIONS, GET, HEAD, PUT, PATCH, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK");
    co_return r;
}

boost::asio::awaitable<Response> Engine::handle(Request const& request) const {
    Response r;
    try {
        r = co_await serve(config_, request);
    } catch (std::exception const&) {
        // Nothing may escape the engine: an unexpected fault (out of memory) ends
        // this request only.
        r = failure_response(make_error_code(StorageError::other));
    }
    // Every answer states its length: a streamed body its own, a buffered one the
    // size of its text; except 204 and 304, which must not carry one that differs
    // from the representation's (RFC 9110 §8.6).
    if (r.status == 204 || r.status == 304) {
        r.headers.erase("Content-Length");
    } else if (!r.headers.contains("Content-Length")) {
        if (r.stream && r.stream_length)
            r.headers.set("Content-Length", std::to_string(*r.stream_length));
        else if (!r.stream)
            r.headers.set("Content-Length", std::to_string(r.body.size()));
    }
    apply_client_quirks(r, request.headers);
    co_return r;
}

} // namespace webdav

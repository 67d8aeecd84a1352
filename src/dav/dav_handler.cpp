#include "dav/dav_handler.hpp"

#include "gate/credentials.hpp"
#include "webdav/engine.hpp"

#include <iterator>

namespace dav {

boost::asio::awaitable<http::Response> dav_handler(app::AppState const& state, http::Request& request) {
    if (auto refusal = gate::authorize(state, request)) co_return std::move(*refusal);

    // Hand the request to the engine: same method, target and header lines, body
    // streamed. An absolute-form target reaches it in origin form, its path still
    // beginning with "/dav", and its authority stands for the Host header
    // (RFC 9112 §3.2.2: the server ignores the received Host then).
    auto parts = http::split_target(request.target());
    std::string_view authority = parts ? parts->authority : std::string_view{};
    util::HeaderList headers;
    headers.reserve(static_cast<std::size_t>(std::distance(request.header.begin(), request.header.end())) + 1);
    bool host_seen = false;
    for (auto const& f : request.header) {
        bool host = f.name() == http::bhttp::field::host;
        host_seen = host_seen || host;
        std::string_view value = host && !authority.empty() ? authority : std::string_view(f.value());
        headers.add(std::string(f.name_string()), std::string(value));
    }
    if (!authority.empty() && !host_seen) headers.add("Host", std::string(authority));
    webdav::Request dav_request{request.method_string(), request.origin_target(), headers, request.body};
    webdav::Response answer = co_await state.dav_engine->handle(dav_request);

    // Pass the answer on; a streamed body stays streamed, so a download of any size
    // costs bounded memory, and a read failure midway closes the connection.
    http::Response r(static_cast<http::Status>(answer.status));
    for (auto const& h : answer.headers) {
        if (answer.stream && util::iequals(h.name, "content-length")) continue;
        r.headers.insert(h.name, h.value);
    }
    if (answer.stream) {
        r.body = http::StreamBody{std::move(answer.stream), answer.stream_length};
    } else {
        r.body = std::move(answer.body);
    }
    r.close = answer.close;
    co_return r;
}

} // namespace dav

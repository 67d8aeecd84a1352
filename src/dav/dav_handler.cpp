#include "dav/dav_handler.hpp"

#include "gate/client_allowed.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "webdav/engine.hpp"

#include <iterator>

namespace dav {
namespace {

// Equality whose time depends only on the lengths, not on where the bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

http::Response challenge() {
    http::Response r(http::Status::unauthorized);
    r.headers.set("www-authenticate", "Basic realm=\"WebDAV\"");
    r.body = std::string("Unauthorized");
    return r;
}

} // namespace

bool check_basic_auth(http::Fields const& headers, std::string_view user, std::string_view pass) {
    // The first Authorization header only.
    auto it = headers.find(http::bhttp::field::authorization);
    if (it == headers.end()) return false;
    std::string_view value = it->value();
    // Visible text: tab or 0x20..0x7E.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    // Exactly "Basic " — the scheme is matched case-sensitively here.
    constexpr std::string_view scheme = "Basic ";
    if (!value.starts_with(scheme)) return false;
    auto decoded = util::base64_decode_strict(value.substr(scheme.size()));
    if (!decoded || !util::is_valid_utf8(*decoded)) return false;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    std::string_view given_user = std::string_view(*decoded).substr(0, colon);
    std::string_view given_pass = std::string_view(*decoded).substr(colon + 1);
    bool user_ok = constant_time_equal(given_user, user);
    bool pass_ok = constant_time_equal(given_pass, pass);
    return user_ok && pass_ok;
}

std::optional<http::Response> authorize(app::AppState const& state, http::Request const& request) {
    // Check the client address first: a refused client is never challenged.
    if (!gate::client_allowed(state, request.peer)) return http::plain_text(http::Status::forbidden, "Access denied");
    // Credentials, unless guest access is on.
    if (!state.dav_guest && !check_basic_auth(request.header, state.dav_user, state.dav_pass)) return challenge();
    return std::nullopt;
}

boost::asio::awaitable<http::Response> dav_handler(app::AppState const& state, http::Request& request) {
    if (auto refusal = authorize(state, request)) co_return std::move(*refusal);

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

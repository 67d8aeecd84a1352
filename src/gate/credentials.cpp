#include "gate/credentials.hpp"

#include "gate/client_allowed.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

#include <algorithm>

namespace gate {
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
    if (!client_allowed(state, request.peer)) return http::plain_text(http::Status::forbidden, "Access denied");
    // Credentials, unless guest access is on.
    if (!state.dav_guest && !check_basic_auth(request.header, state.dav_user, state.dav_pass)) return challenge();
    return std::nullopt;
}

} // namespace gate

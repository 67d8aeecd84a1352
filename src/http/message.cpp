#include "http/message.hpp"

#include <cctype>

namespace http {

std::optional<TargetParts> split_target(std::string_view target) {
    TargetParts parts;
    std::string_view rest = target;
    if (!target.starts_with('/')) {
        // RFC 9112 §3.2.2: absolute-form = absolute-URI, here "http://" authority
        // path-abempty [ "?" query ]; the scheme is case-insensitive (RFC 3986 §3.1).
        constexpr std::string_view scheme = "http://";
        if (target.size() < scheme.size()) return std::nullopt;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return std::nullopt;
        std::string_view after = target.substr(scheme.size());
        std::size_t end = after.find_first_of("/?#");
        parts.authority = after.substr(0, end);
        // An http URI has a host (RFC 9110 §4.2.1); a fragment is not sent (RFC 9112 §3.2).
        if (parts.authority.empty() || (end != std::string_view::npos && after[end] == '#')) return std::nullopt;
        rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
    }
    auto q = rest.find('?');
    parts.path = rest.substr(0, q);
    parts.query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    // RFC 9112 §3.2.2 with RFC 9110 §4.2.3: an empty path is "/".
    if (parts.path.empty()) parts.path = "/";
    parts.origin_form = rest.starts_with('/') ? rest : std::string_view("/");
    return parts;
}

Response plain_text(Status status, std::string_view text) {
    Response r(status);
    r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
}

} // namespace http

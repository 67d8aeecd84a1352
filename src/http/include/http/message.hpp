#pragma once
// The one request type and the one response type that the router, the layers and
// every handler pass around until the connection writes the response out.
#include "util/body.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace http {

namespace bhttp = boost::beast::http;
using Fields = bhttp::fields;
using Status = bhttp::status;
using Verb = bhttp::verb;
using Endpoint = boost::asio::ip::tcp::endpoint;

// A request target split for routing (RFC 9112 §3.2), nothing decoded.
struct TargetParts {
    std::string_view authority;   // the absolute form's host and port; empty for the origin form
    std::string_view path;        // begins with "/"
    std::string_view query;       // after the first "?", empty when there is none
    // The origin form (RFC 9112 §3.2.1), path and query as they stand in the target:
    // the target itself, or the absolute form's part from its path on; "/" for an
    // absolute form without a path.
    std::string_view origin_form;
};

// The origin form ("/a?b") and the absolute form with the http scheme
// ("http://host:8080/a?b", RFC 9112 §3.2.2: a server must accept it and route on
// its path). Anything else (the authority form "host:port", the asterisk form "*",
// a scheme other than http, a name without "/") gives nothing.
std::optional<TargetParts> split_target(std::string_view target);

struct Request {
    bhttp::request_header<Fields> const& header;   // method, target, version, fields as received
    std::optional<Endpoint> peer;                  // the connection's remote address
    util::BodyReader& body;                        // streamed; read by handlers that need it

    Verb method() const { return header.method(); }
    std::string_view method_string() const { return header.method_string(); }
    // The target as the client sent it.
    std::string_view target() const { return header.target(); }
    // The target in origin form (see TargetParts), or as it is when it has no such form.
    std::string_view origin_target() const {
        auto parts = split_target(target());
        return parts ? parts->origin_form : target();
    }
    // The path component, not decoded: the target up to the first "?" (of the
    // absolute form, only its path).
    std::string_view path() const {
        if (auto parts = split_target(target())) return parts->path;
        auto t = target();
        return t.substr(0, t.find('?'));
    }
    // The query component after the first "?", empty when there is none.
    std::string_view query() const {
        if (auto parts = split_target(target())) return parts->query;
        auto t = target();
        auto q = t.find('?');
        return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
    }
};

// A body that lives as long as the process (embedded assets): sent without a copy.
struct StaticBody {
    std::string_view data;
};

// A streamed body with its length when known (otherwise it goes out chunked).
struct StreamBody {
    std::unique_ptr<util::BodySource> source;
    std::optional<std::uint64_t> length;
};

class PreparedHead;

struct Response {
    Status status = Status::ok;
    Fields headers;
    std::variant<std::string, StaticBody, StreamBody> body;
    bool close = false;   // close the connection after this response
    // When set, the status line and every header line are these, already with the
    // layers' headers, and `headers` is not written. Whoever sets it keeps the object
    // alive for longer than the response (the asset store keeps one per asset).
    PreparedHead const* prepared = nullptr;

    Response() = default;
    explicit Response(Status s) : status(s) {}
};

// A status with a short English text, sent as "text/plain; charset=utf-8".
Response plain_text(Status status, std::string_view text);

} // namespace http

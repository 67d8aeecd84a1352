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

struct Request {
    bhttp::request_header<Fields> const& header;   // method, target, version, fields as received
    std::optional<Endpoint> peer;                  // the connection's remote address
    util::BodyReader& body;                        // streamed; read by handlers that need it

    Verb method() const { return header.method(); }
    std::string_view method_string() const { return header.method_string(); }
    std::string_view target() const { return header.target(); }
    // The path component: the target up to the first "?", not decoded.
    std::string_view path() const {
        auto t = target();
        return t.substr(0, t.find('?'));
    }
    // The query component after the first "?", empty when there is none.
    std::string_view query() const {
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

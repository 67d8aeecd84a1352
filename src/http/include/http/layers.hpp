#pragma once
// The two request layers that wrap every route: the cross-origin layer and the
// frame-embedding headers.
#include "http/message.hpp"

#include <string_view>

namespace http {

// The methods the cross-origin layer announces; the order and spelling are fixed.
constexpr std::string_view cors_allowed_methods =
    "GET,POST,DELETE,OPTIONS,PUT,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK";
constexpr std::string_view cors_vary = "origin, access-control-request-method, access-control-request-headers";

// The cross-origin layer's own answer to an OPTIONS request, whatever its path.
Response cors_preflight();

// The cross-origin layer on the way out: one more Vary line, and
// Access-Control-Allow-Origin "*" replacing any value the handler set.
void add_cors_headers(Response& response);

// Sets X-Frame-Options, Content-Security-Policy and Access-Control-Allow-Credentials,
// replacing whatever the response had, on every response.
void add_frame_headers(Response& response);

} // namespace http

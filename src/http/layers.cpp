/*
 * Sets the cross-origin and frame-embedding headers as plain edits of a Response, keeping no
 * state, so the router and PreparedHead can apply the same ones.
 */
#include "http/layers.hpp"

namespace http {

Response cors_preflight() {
    Response r(Status::ok);
    r.headers.set(bhttp::field::access_control_allow_origin, "*");
    r.headers.set(bhttp::field::vary, cors_vary);
    r.headers.set(bhttp::field::access_control_allow_methods, cors_allowed_methods);
    r.headers.set(bhttp::field::access_control_allow_headers, "*");
    return r;
}

void add_cors_headers(Response& response) {
    // insert puts this line beside a Vary the handler set, where set would drop the handler's.
    response.headers.insert(bhttp::field::vary, cors_vary);
    response.headers.set(bhttp::field::access_control_allow_origin, "*");
}

void add_frame_headers(Response& response) {
    response.headers.set(bhttp::field::x_frame_options, "ALLOWALL");
    response.headers.set("Content-Security-Policy", "frame-ancestors *");
    response.headers.set(bhttp::field::access_control_allow_credentials, "true");
}

} // namespace http

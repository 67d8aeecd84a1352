#include "rpc/rpc_handler.hpp"

#include "gate/client_allowed.hpp"
#include "util/utf8.hpp"

#include <string>

namespace rpc {

boost::asio::awaitable<http::Response> rpc_handler(app::AppState const& state, http::Request& request) {
    // Check the client address before anything is read.
    if (!gate::client_allowed(state, request.peer))
        co_return http::plain_text(http::Status::forbidden, "Access denied");

    // Refuse a declared length past the limit without reading a byte of it.
    if (auto declared = request.body.declared_length(); declared && *declared > rpc_body_limit) {
        auto r = http::plain_text(http::Status::payload_too_large,
                                  "Failed to buffer the request body: length limit exceeded");
        r.close = true;
        co_return r;
    }

    // Read the body, stopping as soon as it passes 2 MiB.
    std::string body;
    char buf[16384];
    for (;;) {
        auto n = co_await request.body.read_some(std::span<char>(buf, sizeof buf));
        if (!n) {
            auto r = http::plain_text(http::Status::bad_request,
                                      "Failed to buffer the request body: " + n.error().message());
            r.close = true;
            co_return r;
        }
        if (*n == 0) break;
        if (body.size() + *n > rpc_body_limit) {
            auto r = http::plain_text(http::Status::payload_too_large,
                                      "Failed to buffer the request body: length limit exceeded");
            r.close = true;
            co_return r;
        }
        body.append(buf, *n);
    }

    if (auto err = util::utf8_error(body))
        co_return http::plain_text(http::Status::bad_request, "Request body didn't contain valid UTF-8: " + *err);

    http::Response r(http::Status::ok);
    r.headers.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = http::StaticBody{rpc_reply};
    co_return r;
}

} // namespace rpc

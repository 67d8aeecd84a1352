#include "rpc/rpc_handler.hpp"

#include "gate/client_allowed.hpp"
#include "util/read_body.hpp"
#include "util/utf8.hpp"

#include <string>

namespace rpc {

boost::asio::awaitable<http::Response> rpc_handler(app::AppState const& state, http::Request& request) {
    // Check the client address before anything is read.
    if (!gate::client_allowed(state, request.peer))
        co_return http::plain_text(http::Status::forbidden, "Access denied");

    // Read the body, refusing a declared length past 2 MiB without reading a byte
    // of it and stopping as soon as the body passes 2 MiB.
    auto body = co_await util::read_whole_body(request.body, rpc_body_limit);
    if (!body) {
        // These texts are fixed on purpose: clients match them.
        auto r = body.error() == util::BodyError::too_large
                     ? http::plain_text(http::Status::payload_too_large,
                                        "Failed to buffer the request body: length limit exceeded")
                     : http::plain_text(http::Status::bad_request,
                                        "Failed to buffer the request body: " + body.error().message());
        r.close = true;
        co_return r;
    }

    if (auto err = util::utf8_error(*body))
        co_return http::plain_text(http::Status::bad_request, "Request body didn't contain valid UTF-8: " + *err);

    http::Response r(http::Status::ok);
    r.headers.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = http::StaticBody{rpc_reply};
    co_return r;
}

} // namespace rpc

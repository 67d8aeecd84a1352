#pragma once
// The WebDAV mount: the gate's checks, then the engine.
#include "app/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace dav {

// Serves every request under /dav: the gate's checks (gate::authorize), then the
// engine, whose answer it passes on with a streamed body kept streamed.
boost::asio::awaitable<http::Response> dav_handler(app::AppState const& state, http::Request& request);

} // namespace dav

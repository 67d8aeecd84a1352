#pragma once
// The gate in front of the WebDAV engine: allow list, then guest access or HTTP
// Basic credentials, then the engine.
#include "app/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace dav {

// True only when the first Authorization header carries Basic credentials equal to
// user and pass: printable value, exactly "Basic " then strict Base64 of UTF-8 text
// split at its first ":". Compared in constant time.
bool check_basic_auth(http::Fields const& headers, std::string_view user, std::string_view pass);

// The gate's two checks in their order: the allow list (403 "Access denied"), then
// guest access or Basic credentials (401 challenge). Nothing when the request may go on.
std::optional<http::Response> authorize(app::AppState const& state, http::Request const& request);

boost::asio::awaitable<http::Response> dav_handler(app::AppState const& state, http::Request& request);

} // namespace dav

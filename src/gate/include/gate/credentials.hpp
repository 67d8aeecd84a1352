#pragma once
// The WebDAV credentials check, and the gate's two checks in their order, shared by
// every handler that serves the content directory.
#include "app/app_state.hpp"
#include "http/message.hpp"

#include <optional>
#include <string_view>

namespace gate {

// True only when the first Authorization header carries Basic credentials equal to
// user and pass: printable value, exactly "Basic " then strict Base64 of UTF-8 text
// split at its first ":". Compared in constant time.
bool check_basic_auth(http::Fields const& headers, std::string_view user, std::string_view pass);

// The gate's two checks in their order: the allow list (403 "Access denied"), then
// guest access or Basic credentials (401 challenge). Nothing when the request may go on.
std::optional<http::Response> authorize(app::AppState const& state, http::Request const& request);

} // namespace gate

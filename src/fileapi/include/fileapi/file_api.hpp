#pragma once
// The editor's file endpoints over the content directory, served when --file-api
// is given: GET /api/files?path=DIR (listing), GET and POST /api/file?path=FILE.
// Same gate as WebDAV, and the same storage, handed in by the caller.
#include "app/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace webdav { class Storage; }

namespace fileapi {

// The largest file the editor saves; the endpoint refuses more.
constexpr std::size_t file_api_body_limit = 7340032;

// Both answer every request; storage is the content directory's storage, or null
// when it could not be opened (each request then gets 500 "Internal error").
boost::asio::awaitable<http::Response> file_listing(app::AppState const& state, webdav::Storage* storage,
                                                    http::Request& request);
boost::asio::awaitable<http::Response> file_content(app::AppState const& state, webdav::Storage* storage,
                                                    http::Request& request);

// The decoded value of the first `name` parameter of a query string
// (application/x-www-form-urlencoded: "+" is a space). Nothing when absent or when
// an escape is broken. With raw, the value as it stands, undecoded.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name, bool raw = false);

} // namespace fileapi

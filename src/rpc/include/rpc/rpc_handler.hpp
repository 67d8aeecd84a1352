#pragma once
// POST /rpc: the place of the JSON-RPC proxy, answered with one fixed error reply.
#include "app/app_state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string_view>

namespace rpc {

constexpr std::size_t rpc_body_limit = 2 * 1024 * 1024;

// The reply body, written compactly with its keys in ascending order. Fixed on
// purpose: callers match on it byte for byte.
constexpr std::string_view rpc_reply =
    R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";

boost::asio::awaitable<http::Response> rpc_handler(app::AppState const& state, http::Request& request);

} // namespace rpc

#pragma once
// The client address allow list check that every handler makes first.
#include "app/app_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace gate {

// Admits every client when the allowed set is empty; otherwise admits exactly the
// peers whose IP address (same family, same bytes) is in the set. The port plays no
// part, and a request without a peer address is refused. No allocation, no side effects.
bool client_allowed(app::AppState const& state, std::optional<boost::asio::ip::tcp::endpoint> const& peer) noexcept;

} // namespace gate

/*
 * Tests a peer's IP address against the state's allowed set.
 */
#include "gate/client_allowed.hpp"

namespace gate {

bool client_allowed(app::AppState const& state, std::optional<boost::asio::ip::tcp::endpoint> const& peer) noexcept {
    // Comes first, so an empty set admits even a missing peer.
    if (state.allowed.empty()) return true;
    if (!peer) return false;
    return state.allowed.contains(peer->address());
}

} // namespace gate

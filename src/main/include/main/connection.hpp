#pragma once
// One connection of the HTTP/1.1 server: a coroutine that parses requests, hands
// them to the router in order and writes the responses back.
#include "http/handler.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace server {

// How a connection ends after an answer that leaves request bytes unread.
struct ConnectionOptions {
    // The longest time spent reading and discarding what the client still sends.
    std::chrono::milliseconds linger_time{2000};
};

// Serves one already-connected socket on the socket's executor, which must not run
// the connection's handlers on two threads at once (used by the accept loop and by
// fuzzing). Nothing it meets, an exception included, goes further than ending the
// connection.
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<http::Handler const> router,
                      ConnectionOptions options = {});

} // namespace server

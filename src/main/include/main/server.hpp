#pragma once
// The HTTP/1.1 server: an accept loop on one listening socket and one coroutine per
// connection that parses requests, hands them to the router in order and writes the
// responses back.
#include "http/handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>

namespace server {

// Opens a listening socket on endpoint with SO_REUSEADDR and a backlog of 128.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::ip::tcp::endpoint const& endpoint);

// Starts the accept loop on an open acceptor; every request goes to router.
// The loop runs on the acceptor's executor until the io_context stops.
void serve(boost::asio::ip::tcp::acceptor& acceptor, http::Handler router);

// Serves one already-connected socket (used by the accept loop, tests and fuzzing).
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<http::Handler const> router);

} // namespace server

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
// With event_loops = 0 the connections run on the acceptor's context too (any
// number of threads may run it). With event_loops = N the server starts N event
// loops, each an io_context with one thread of its own, and hands the connections
// to them in turn; the acceptor's context then only accepts, so one thread for it
// is enough. The loops stop, and their threads are joined, when the accept loop is
// destroyed with the acceptor's io_context.
void serve(boost::asio::ip::tcp::acceptor& acceptor, http::Handler router, unsigned event_loops = 0);

// Serves one already-connected socket (used by the accept loop, tests and fuzzing).
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<http::Handler const> router);

} // namespace server

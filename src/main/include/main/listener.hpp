#pragma once
// The listener of the HTTP/1.1 server: an accept loop on one listening socket that
// hands each connection to the next of the connections' event loops.
#include "main/connection.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace server {

// The connections' event loops: each an io_context run by one thread of its own, so
// a connection's handlers never change threads and need no strand, and no two loops
// share a queue or a lock. Everything a loop needs from the system (its thread, its
// reactor with the reactor's descriptors) is made by the constructor, so serving
// never has to find a descriptor for a loop later; the constructor throws
// std::system_error when one cannot be had. The destructor stops the loops and joins
// their threads.
class EventLoops {
public:
    explicit EventLoops(unsigned count);   // at least one loop, whatever count says
    ~EventLoops();
    EventLoops(EventLoops const&) = delete;
    EventLoops& operator=(EventLoops const&) = delete;

    // Stops every loop and waits for its thread; the loops and what is queued on
    // them stay until destruction. Idempotent; the destructor calls it too.
    void stop() noexcept { stop_all(); }

    // The loop for the next connection, in turn. Called by the accept loop only.
    boost::asio::io_context& next();
    std::size_t size() const { return loops_.size(); }

private:
    struct Loop;
    void stop_all() noexcept;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::size_t next_ = 0;
};

// Opens a listening socket on endpoint with SO_REUSEADDR and a backlog of 128.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        boost::asio::ip::tcp::endpoint const& endpoint);

// Starts the accept loop on an open acceptor; every request goes to router. The
// loop runs on the acceptor's executor (one thread for it is enough) until that
// io_context stops, and hands the connections to `loops` in turn; `loops` must
// outlive the acceptor's io_context.
void serve(boost::asio::ip::tcp::acceptor& acceptor, http::Handler router, EventLoops& loops,
           ConnectionOptions options = {});

} // namespace server

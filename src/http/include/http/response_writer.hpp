#pragma once
// Writing a response onto a connection's socket: the framing is decided and the
// header block built before anything is written, then the head goes out with a body
// from memory, a file region (sendfile) or a stream.
#include "http/message.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// asio's own completion conditions give the socket at most 64 KiB per write, and
// every write ends in a push of what it queued. On loopback (MSS 65483) each push
// leaves a short segment behind, and the response's last segment then waits under
// Nagle's rule until the client acknowledges that one, which a client waiting for
// the rest of the answer delays by 40 ms. Offering all that is left in every write
// lets the kernel end segments only where its buffer is full.
struct transfer_all_at_once {
    std::size_t operator()(boost::system::error_code const& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// Writes all of `buffers`; every write of a connection that waits for the socket
// goes through here. Returns asio's operation itself, so the caller's coroutine
// needs no frame of this one's.
template <class Buffers>
auto write_all(boost::asio::ip::tcp::socket& socket, Buffers const& buffers) {
    return boost::asio::async_write(socket, buffers, transfer_all_at_once{},
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
}

// How one response goes out, decided (and its header block built) before anything
// is written.
struct WritePlan {
    bool no_body = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::string_view inline_body;
    http::StreamBody* stream = nullptr;
    bool close = false;   // the connection ends after this response

    // No body, or one in memory: the header block and the body in one write.
    bool one_write() const { return no_body || !stream; }
};

// Decides how r goes out and builds its header block in head_block (cleared first,
// its capacity kept): r's status and headers, or its prepared head, then Date unless
// r has one, the framing and Connection. head: the request was HEAD, so no body goes
// out. close: the connection ends after this response ("Connection: close").
// keep_alive_1_0: an HTTP/1.0 request that keeps the connection
// ("Connection: keep-alive"). version: the request's (10, 11); a stream of unknown
// length goes out chunked on 1.1, and on 1.0 until the connection ends. The plan
// points into r, which must outlive it.
void plan_response(WritePlan& p, std::string& head_block, Response& r, bool head, bool close,
                   bool keep_alive_1_0, unsigned version);

// Writes a response whose plan is not one_write(): a body from a file or a stream.
// Returns false when the connection must end (a write failed or a streamed body was
// cut short).

boost::asio::awaitable<bool> write_response(boost::asio::ip::tcp::socket& socket, std::string const& head_block,
                                            WritePlan const& plan);

} // namespace http

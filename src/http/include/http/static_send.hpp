#pragma once
// Sending a large body that lives as long as the process (an embedded asset)
// without copying it into the socket: its pages are mapped into a pipe with
// vmsplice(2) and moved from there to the socket with splice(2), so the kernel
// refers to them instead of copying them for every response.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string_view>

namespace http {

// Bodies from this size on take the splice path: below it most of the body would
// be the copied tail anyway, and the one gathered write costs fewer calls.
inline constexpr std::size_t static_splice_min = 512 * 1024;

// The last bytes of such a body are copied into the socket in one send, not
// spliced: a body's end after spliced pieces of page-sized fragments would wait
// under Nagle's rule for the client's delayed acknowledgement (40 ms) of a short
// segment before it; written from memory it follows enough full segments.
inline constexpr std::size_t static_tail_copied = 256 * 1024;

// Free pipes each thread keeps for the next large body; past this many, a pipe
// whose response is done is closed.
inline constexpr std::size_t static_pipes_kept = 16;

// Writes head_block and then body, which must stay unchanged for the life of the
// process: the socket refers to its pages until the peer acknowledges them. The
// head goes out with MSG_MORE, the body's lead spliced with SPLICE_F_MORE and its
// last static_tail_copied bytes in one send, so the kernel sends full segments up
// to the body's end. Without a pipe (out of descriptors) both go in one gathered
// write. Returns false when the connection must end (a write failed).
boost::asio::awaitable<bool> write_static_response(boost::asio::ip::tcp::socket& socket, std::string_view head_block,
                                                   std::string_view body);

// sendfile(2) and splice(2) take no MSG_NOSIGNAL: a peer that has gone raises
// SIGPIPE on the sending thread, whose default action ends the process. This blocks
// the signal on the calling thread (once per thread), so the call fails with EPIPE
// instead; a blocked SIGPIPE stays pending and is never delivered. Call it before
// each such call: a coroutine may resume on another thread after a wait.
void block_sigpipe_on_this_thread();

} // namespace http

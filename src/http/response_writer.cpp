#include "http/response_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "http/wire.hpp"
#include "util/http_date.hpp"
#include "util/use_tuple.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::use_tuple;

namespace {

// Chunk size for streamed response bodies that are copied through user space.
constexpr std::size_t stream_chunk = 256 * 1024;

// A file body goes out in sendfile(2) calls that each end where the response, head
// included, reaches a multiple of this many bytes; after each call the other
// connections of the event loop get their turn (as a full socket would give them).
// The head's length then sets each call's start within a page of the file: calls
// that start on a page boundary cost this kernel's sending side about 1.6 times the
// CPU (78 against 50 ms per 256 MiB, one CPU, loopback), and the head is almost
// never a multiple of the page size.
constexpr std::uint64_t file_call = 256 * 1024;

// "Date" value, rebuilt at most once per second per thread.
std::string_view http_date_now() {
    thread_local std::time_t cached_at = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cached_at) {
        text = util::http_date(std::chrono::system_clock::from_time_t(now));
        cached_at = now;
    }
    return text;
}

// Starts the header block in out (cleared first; its capacity is kept from one
// response to the next, so this allocates nothing once the connection's buffer has
// grown to fit): a prepared head as it is, otherwise the handler's status and headers.
http::HeadInfo begin_header_block(std::string& out, http::Response const& r) {
    out.clear();
    if (!r.prepared) return http::append_head(out, r);
    auto lines = r.prepared->lines();
    out.append(lines.data(), lines.size());
    return r.prepared->info();
}

// Ends the header block with what each response gets of its own: Date (unless the
// response has one), the framing and Connection, then the blank line.
void end_header_block(std::string& out, http::HeadInfo const& info, std::optional<std::uint64_t> length,
                      bool chunked, bool close, bool keep_alive_1_0) {
    using namespace std::string_view_literals;
    auto put = [&out](std::string_view v) { out.append(v.data(), v.size()); };
    if (!info.has_date) {
        put("Date: "sv);
        put(http_date_now());
        put("\r\n"sv);
    }
    if (length) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
        put("Content-Length: "sv);
        out.append(digits, static_cast<std::size_t>(end - digits));
        put("\r\n"sv);
    } else if (chunked) {
        put("Transfer-Encoding: chunked\r\n"sv);
    }
    if (close) put("Connection: close\r\n"sv);
    else if (keep_alive_1_0) put("Connection: keep-alive\r\n"sv);
    put("\r\n"sv);
}

// Writes the header block with MSG_MORE, so the kernel holds it back until the
// file that follows fills the segment (one send of headers and body start).
asio::awaitable<error_code> write_header_more(tcp::socket& socket, std::string_view block) {
    while (!block.empty()) {
        auto [ec, n] = co_await socket.async_send(asio::buffer(block), MSG_MORE, use_tuple);
        if (ec) co_return ec;
        block.remove_prefix(n);
    }
    co_return error_code{};
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE on the
// sending thread, whose default action ends the process. The signal is blocked on
// each thread that sends files (once per thread), so the call fails with EPIPE
// instead; a blocked SIGPIPE stays pending and is never delivered.
void block_sigpipe_on_this_thread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// Sends a file region with sendfile(2), waiting for the socket when it is full.
// sent: the bytes of the response already written (the head).
asio::awaitable<error_code> send_file_region(tcp::socket& socket, util::FileRegion region, std::uint64_t sent) {
    error_code ec;
    // The setter costs a syscall every time; the getter reads asio's own flag.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    off_t offset = static_cast<off_t>(region.offset);
    std::uint64_t left = region.length;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min(left, file_call - sent % file_call));
        // Checked before every call: after a wait or a turn the coroutine may resume
        // on another thread of a multi-threaded context.
        block_sigpipe_on_this_thread();
        ssize_t n = ::sendfile(socket.native_handle(), region.fd, &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            sent += static_cast<std::uint64_t>(n);
            // A reader that keeps up would keep the socket writable for the whole
            // file: after each call the other connections of this loop run first.
            if (left > 0) co_await asio::post(socket.get_executor(), asio::use_awaitable);
            continue;
        }
        if (n == 0) co_return bhttp::error::partial_message;   // the file shrank under us
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return error_code(errno, boost::system::system_category());
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
    }
    co_return error_code{};
}

// The last bytes of a file body go out from memory, at most this many. sendfile(2)
// hands the socket the file 64 KiB at a time, and each of those pushes may leave a
// short segment (64 KiB is no multiple of the segment size); the body's last segment
// then waits under Nagle's rule until the client acknowledges the short one, which
// it delays (40 ms) while it waits for the rest. Written from memory in one go, the
// end follows enough full segments that the client acknowledges them at once.
constexpr std::uint64_t file_tail_from_memory = 256 * 1024;

// Writes the header block and a file region: the region's lead with sendfile, its
// last bytes read into memory and written with the header block when nothing went
// before them. Returns false when the connection must end (a write failed, or the
// file is shorter than the region).
asio::awaitable<bool> write_file_response(tcp::socket& socket, std::string_view head_block, util::FileRegion region) {
    std::uint64_t tail_length = std::min(region.length, file_tail_from_memory);
    util::FileRegion lead{region.fd, region.offset, region.length - tail_length};
    if (lead.length > 0) {
        if (co_await write_header_more(socket, head_block)) co_return false;
        if (co_await send_file_region(socket, lead, head_block.size())) co_return false;
    }
    auto tail_size = static_cast<std::size_t>(tail_length);
    std::unique_ptr<char[]> tail(tail_size > 0 ? new char[tail_size] : nullptr);
    for (std::size_t got = 0; got < tail_size;) {
        ssize_t n = ::pread(region.fd, tail.get() + got, tail_size - got,
                            static_cast<off_t>(region.offset + lead.length + got));
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else co_return false;   // the file shrank under us, or cannot be read
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(lead.length > 0 ? std::string_view{} : head_block),
                                           asio::buffer(tail.get(), tail_size)};
    auto [ec, n] = co_await write_all(socket, bufs);
    co_return !ec;
}

// Writes all of bufs, offering the socket everything left in each send (as
// write_all does), and hands the body's bytes (bufs[body_from, body_to)) back to
// lender as they go out, so that it may reuse their memory while the rest of the
// write waits for the socket. more: more of the body follows (MSG_MORE).
asio::awaitable<error_code> write_handing_back(tcp::socket& socket, std::vector<asio::const_buffer>& bufs,
                                               std::size_t body_from, std::size_t body_to, util::BodySource* lender,
                                               bool more) {
    std::size_t i = 0;
    for (;;) {
        while (i < bufs.size() && bufs[i].size() == 0) ++i;
        if (i == bufs.size()) co_return error_code{};
        auto [ec, n] = co_await socket.async_send(std::span<asio::const_buffer const>(bufs).subspan(i),
                                                  more ? MSG_MORE : 0, use_tuple);
        if (ec) co_return ec;
        // Step past what went out, counting the body's bytes among it.
        std::size_t body_sent = 0;
        while (n > 0) {
            std::size_t take = std::min(n, bufs[i].size());
            bufs[i] += take;
            n -= take;
            if (i >= body_from && i < body_to) body_sent += take;
            if (bufs[i].size() == 0) ++i;
        }
        if (lender && body_sent > 0) lender->consume(body_sent);
    }
}

} // namespace

void plan_response(WritePlan& p, std::string& head_block, http::Response& r, bool head, bool close,
                   bool keep_alive_1_0, unsigned version) {
    p = WritePlan{};
    unsigned code = static_cast<unsigned>(r.status);
    p.no_body = head || code == 204 || code == 304 || (code >= 100 && code < 200);
    bool no_length = code == 204 || (code >= 100 && code < 200);

    // The head's own findings: a Date line, and the Content-Length the handler set
    // itself, which is kept for HEAD (the length a GET would send). A prepared head
    // has them already; otherwise they are found while the head is serialised.
    http::HeadInfo info = begin_header_block(head_block, r);
    std::optional<std::uint64_t> declared = info.declared_length;

    if (auto* s = std::get_if<std::string>(&r.body)) {
        p.inline_body = *s;
        p.length = s->size();
    } else if (auto* sb = std::get_if<http::StaticBody>(&r.body)) {
        p.inline_body = sb->data;
        p.length = sb->data.size();
    } else {
        p.stream = &std::get<http::StreamBody>(r.body);
        p.length = p.stream->length;
    }
    if (head && declared && p.inline_body.empty()) p.length = declared;
    if (no_length) p.length.reset();
    if (code == 304) p.length = declared;

    p.close = close;
    if (!p.no_body && p.stream && !p.length) {
        if (version >= 11) p.chunked = true;
        else p.close = true;   // HTTP/1.0: the end of the body is the end of the connection
    }

    end_header_block(head_block, info, p.length, p.chunked, p.close, keep_alive_1_0 && !p.close);
}

// Writes a response whose plan is not one_write(): a body from a file or a stream.
// Returns false when the connection must end (a write failed or a streamed body was
// cut short).
asio::awaitable<bool> write_response(tcp::socket& socket, std::string const& head_block, WritePlan const& plan) {
    auto const& length = plan.length;
    bool chunked = plan.chunked;
    http::StreamBody* stream = plan.stream;
    // Streamed body from a file region.
    if (stream->source) {
        if (auto region = stream->source->file_region(); region && length && region->length == *length)
            co_return co_await write_file_response(socket, head_block, *region);
    }
    // Otherwise the first chunk is pulled before anything is written, so a body that
    // fails at once (a damaged embedded file) ends the connection with no answer at all.
    // Each later chunk is pulled only once the one before was written: a client that
    // does not read holds one chunk, however large the body. A source that lends its
    // bytes has them written where they lie; the others' are copied into buf.
    util::BodySource* source = stream->source.get();
    bool lends = source && source->lends();
    std::vector<char> buf(source && !lends ? stream_chunk : 0);
    util::BodyPieces pieces;
    std::vector<asio::const_buffer> bufs;
    std::uint64_t sent = 0;
    bool head_written = false;
    for (;;) {
        pieces.clear();
        boost::system::result<std::size_t> n = std::size_t{0};
        if (lends) {
            n = co_await source->peek_async(pieces);
        } else if (source) {
            n = co_await source->read_async(std::span<char>(buf.data(), buf.size()));
            if (n && *n > 0) pieces.emplace_back(buf.data(), *n);
        }
        if (!n) co_return false;
        if (length && sent + *n > *length) co_return false;   // longer than announced
        // The head goes with the first chunk, and the end of a chunked body with its
        // last bytes when the source knows they are the last: a short write after
        // them would wait under Nagle's rule for the client's delayed acknowledgement.
        bool last = *n == 0 || (source && source->ended());
        char size_line[24];
        bufs.clear();
        if (!head_written) bufs.push_back(asio::buffer(head_block));
        if (chunked && *n > 0)
            bufs.push_back(asio::buffer(size_line, static_cast<std::size_t>(
                                                       std::snprintf(size_line, sizeof size_line, "%zx\r\n", *n))));
        std::size_t body_from = bufs.size();
        for (auto piece : pieces) bufs.push_back(asio::buffer(piece.data(), piece.size()));
        std::size_t body_to = bufs.size();
        if (chunked && *n > 0) bufs.push_back(asio::buffer(std::string_view("\r\n")));
        if (chunked && last) bufs.push_back(asio::buffer(std::string_view("0\r\n\r\n")));
        // Every write but the body's last leaves its short last segment to the next
        // one (MSG_MORE): sent on its own, it would wait under Nagle's rule for the
        // client to acknowledge the segments before it, which a client that got one
        // full segment delays by 40 ms. The end of a body whose end is not written
        // (close-delimited) goes out with the connection's end.
        bool more = !last && !(length && sent + *n == *length);
        if (co_await write_handing_back(socket, bufs, body_from, body_to, lends ? source : nullptr, more))
            co_return false;
        head_written = true;
        sent += *n;
        if (last) break;
    }
    if (length && sent != *length) co_return false;   // shorter than announced
    co_return true;
}

} // namespace http

#include "main/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/layers.hpp"
#include "http/wire.hpp"
#include "util/header_list.hpp"
#include "util/http_date.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Largest request header block accepted (request line and fields); a larger one
// gets 431 and ends the connection.
constexpr std::uint32_t header_limit = 64 * 1024;
// Largest chunk-size line with its extensions (RFC 9112 §7.1.1), and largest last
// chunk with its trailer section (§7.1.2), that the body reader holds while it
// waits for their end; past either the request gets 400 and the connection ends.
constexpr std::size_t chunk_line_limit = 4 * 1024;
constexpr std::size_t trailer_limit = 8 * 1024;
// Chunk size for streamed response bodies that are copied through user space.
constexpr std::size_t stream_chunk = 256 * 1024;
// Largest socket read while a request body is read. Large reads keep an upload to
// few syscalls and wake-ups; the buffer shrinks back after the request.
constexpr std::size_t body_read_room = 256 * 1024;
// Most bytes of one body sent in a row while the socket takes them; then the other
// connections of the event loop get their turn (as a full socket would give them).
constexpr std::uint64_t send_turn = 2 * 1024 * 1024;
// After an answer that leaves request bytes unread, at most this much more is read
// and discarded before closing, so the client sees the answer instead of a reset.
constexpr std::size_t linger_limit = 8 * 1024 * 1024;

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

// asio's own completion conditions give the socket at most 64 KiB per write, and
// every write ends in a push of what it queued. On loopback (MSS 65483) each push
// leaves a short segment behind, and the response's last segment then waits under
// Nagle's rule until the client acknowledges that one, which a client waiting for
// the rest of the answer delays by 40 ms. Offering all that is left in every write
// lets the kernel end segments only where its buffer is full.
struct transfer_all_at_once {
    std::size_t operator()(error_code const& ec, std::size_t) const {
        return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
};

// Writes all of `buffers`; every write of a connection goes through here. Returns
// asio's operation itself, so the caller's coroutine needs no frame of this one's.
template <class Buffers>
auto write_all(tcp::socket& socket, Buffers const& buffers) {
    return asio::async_write(socket, buffers, transfer_all_at_once{}, use_tuple);
}

// The framing of a chunked body grew past its bound.
enum class FramingError { chunk_line_too_long = 1, trailer_too_long };

class FramingCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "chunked framing"; }
    std::string message(int ev) const override {
        switch (static_cast<FramingError>(ev)) {
        case FramingError::chunk_line_too_long: return "chunk size line too long";
        case FramingError::trailer_too_long: return "trailer section too long";
        }
        return "chunked framing error";
    }
};

error_code make_error_code(FramingError e) {
    static FramingCategory const category;
    return {static_cast<int>(e), category};
}

// What a chunked body's reader holds and the parser has not taken: the start of a
// chunk-size line (after the CRLF that ended the chunk before), or of the last
// chunk with its trailer section; the parser takes a chunk line as soon as it is
// whole, so a whole line still held is the last chunk's. Past its bound, the error.
error_code check_framing(std::string_view held) {
    if (held.starts_with("\r\n")) held.remove_prefix(2);
    std::size_t line_end = held.substr(0, chunk_line_limit + 1).find('\n');
    if (line_end == std::string_view::npos)
        return held.size() > chunk_line_limit ? make_error_code(FramingError::chunk_line_too_long) : error_code{};
    return held.size() > trailer_limit ? make_error_code(FramingError::trailer_too_long) : error_code{};
}

// The request body as the handler sees it: pulled from the parser on demand, with
// "100 Continue" sent before the first read when the client waits for it.
class ConnectionBodyReader final : public util::BodyReader {
public:
    ConnectionBodyReader(tcp::socket& socket, beast::flat_buffer& buffer,
                         bhttp::request_parser<bhttp::buffer_body>& parser, bool expects_continue)
        : socket_(socket), buffer_(buffer), parser_(parser), continue_pending_(expects_continue) {}

    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> out) override {
        if (parser_.is_done() || failed_) co_return failed_ ? boost::system::result<std::size_t>(failed_) : 0;
        if (continue_pending_) {
            continue_pending_ = false;
            static constexpr std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await write_all(socket_, asio::buffer(line));
            if (ec) {
                failed_ = ec;
                co_return ec;
            }
        }
        while (!parser_.is_done()) {
            // Parse what the buffer already holds, body bytes straight into out.
            if (buffer_.size() > 0) {
                auto& body = parser_.get().body();
                body.data = out.data();
                body.size = out.size();
                error_code ec;
                std::size_t used = parser_.put(buffer_.data(), ec);
                buffer_.consume(used);
                std::size_t got = out.size() - parser_.get().body().size;
                if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
                if (ec) {
                    failed_ = ec;
                    co_return failed_;
                }
                if (got > 0) co_return got;
                if (used > 0) continue;   // framing only (a chunk header): parse on
                // Nothing taken: the buffer holds unfinished framing, which may grow
                // only up to its bound.
                if (auto bound = check_framing(std::string_view(static_cast<char const*>(buffer_.data().data()),
                                                                buffer_.size()))) {
                    failed_ = bound;
                    over_bound_ = true;
                    co_return failed_;
                }
            }
            // Then read what the socket has, up to body_read_room at once.
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(body_read_room), use_tuple);
            if (ec) {
                failed_ = ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec;
                co_return failed_;
            }
            buffer_.commit(n);
        }
        co_return 0;
    }

    std::optional<std::uint64_t> declared_length() const override {
        return parser_.content_length() ? std::optional<std::uint64_t>(*parser_.content_length()) : std::nullopt;
    }

    bool continue_pending() const { return continue_pending_; }
    bool failed() const { return static_cast<bool>(failed_); }
    // The body's framing grew past its bound: the request cannot be read to its end.
    bool over_bound() const { return over_bound_; }

private:
    tcp::socket& socket_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::buffer_body>& parser_;
    bool continue_pending_;
    error_code failed_;
    bool over_bound_ = false;
};

bool is_http2_preface(bhttp::request_header<> const& h) {
    return h.method_string() == "PRI" && h.target() == "*" && h.version() == 20;
}

// Accept failures that concern only the one incoming connection.
bool is_connection_error(error_code const& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::timed_out ||
           ec.value() == EPROTO || ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT ||
           ec.value() == EHOSTDOWN || ec.value() == ENONET || ec.value() == EHOSTUNREACH ||
           ec.value() == EOPNOTSUPP || ec.value() == ENETUNREACH || ec.value() == EPERM;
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
asio::awaitable<error_code> send_file_region(tcp::socket& socket, util::FileRegion region) {
    error_code ec;
    // The setter costs a syscall every time; the getter reads asio's own flag.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) co_return ec;
    off_t offset = static_cast<off_t>(region.offset);
    std::uint64_t left = region.length;
    std::uint64_t turn_left = send_turn;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min(left, turn_left));
        // Checked before every call: after a wait or a turn the coroutine may resume
        // on another thread of a multi-threaded context.
        block_sigpipe_on_this_thread();
        ssize_t n = ::sendfile(socket.native_handle(), region.fd, &offset, want);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            turn_left -= static_cast<std::uint64_t>(n);
            // A reader that keeps up would keep the socket writable for the whole
            // file: after each turn the other connections of this loop run first.
            if (turn_left == 0 && left > 0) {
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
                turn_left = send_turn;
            }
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
        if (co_await send_file_region(socket, lead)) co_return false;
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
    // does not read holds one chunk, however large the body.
    std::vector<char> buf(stream_chunk);
    std::uint64_t sent = 0;
    bool head_written = false;
    for (;;) {
        boost::system::result<std::size_t> n = std::size_t{0};
        if (stream->source) n = co_await stream->source->read_async(std::span<char>(buf.data(), buf.size()));
        if (!n) co_return false;
        if (length && sent + *n > *length) co_return false;   // longer than announced
        // The head goes with the first chunk, and the end of a chunked body with its
        // last bytes when the source knows they are the last: a short write after
        // them would wait under Nagle's rule for the client's delayed acknowledgement.
        bool last = *n == 0 || (stream->source && stream->source->ended());
        char size_line[24];
        std::size_t size_len = 0;
        if (chunked && *n > 0)
            size_len = static_cast<std::size_t>(std::snprintf(size_line, sizeof size_line, "%zx\r\n", *n));
        std::array<asio::const_buffer, 5> bufs{
            asio::buffer(head_written ? std::string_view{} : std::string_view(head_block)),
            asio::buffer(size_line, size_len), asio::buffer(buf.data(), *n),
            asio::buffer(chunked && *n > 0 ? std::string_view("\r\n") : std::string_view{}),
            asio::buffer(chunked && last ? std::string_view("0\r\n\r\n") : std::string_view{})};
        auto [ec, written] = co_await write_all(socket, bufs);
        if (ec) co_return false;
        head_written = true;
        sent += *n;
        if (last) break;
    }
    if (length && sent != *length) co_return false;   // shorter than announced
    co_return true;
}

// Reads and discards what the client still sends, at most linger_limit bytes.
asio::awaitable<void> discard_input(tcp::socket& socket) {
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    while (total < linger_limit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
        total += n;
    }
}

// Reads and discards what the client still sends, for a bounded amount and time,
// then closes: a close with unread bytes would reset the connection and could
// destroy the answer before the client has read it. The read and the timer run as
// one parallel group, which returns only once both have completed (the loser is
// cancelled), so neither outlives the socket, however their completions fall.
asio::awaitable<void> linger_close(tcp::socket& socket, std::chrono::milliseconds linger_time) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    asio::steady_timer timer(socket.get_executor(), linger_time);
    co_await (discard_input(socket) || timer.async_wait(use_tuple));
    socket.close(ec);
}

// The server's own refusal of a request it cannot take: a short text, with the
// layers' headers that every response carries.
http::Response refusal(http::Status status, std::string_view text) {
    http::Response r = http::plain_text(status, text);
    http::add_cors_headers(r);
    http::add_frame_headers(r);
    return r;
}

// Answers a request that cannot be read on with a refusal and "Connection: close",
// then lingers and closes.
asio::awaitable<void> refuse(tcp::socket& socket, std::string& head_block, http::Status status, std::string_view text,
                             ConnectionOptions options) {
    http::Response r = refusal(status, text);
    WritePlan plan;
    plan_response(plan, head_block, r, false, true, false, 11);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_block), asio::buffer(plan.inline_body)};
    auto [ec, n] = co_await write_all(socket, bufs);
    if (!ec) co_await linger_close(socket, options.linger_time);
}

// RFC 9112 §3.2: a request target is in origin form or absolute form, or is "*"
// for OPTIONS (§3.2.4); the authority form is for CONNECT, which is not served.
bool acceptable_target(bhttp::request_header<> const& h) {
    if (h.target() == "*") return h.method() == bhttp::verb::options;
    return http::split_target(h.target()).has_value();
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<http::Handler const> router,
                              ConnectionOptions options) {
    error_code ec;
    std::optional<http::Endpoint> peer;
    if (auto ep = socket.remote_endpoint(ec); !ec) peer = ep;
    beast::flat_buffer buffer;
    std::string head_block;   // reused for every response of the connection
    head_block.reserve(512);

    for (;;) {
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        auto [rec, n] = co_await bhttp::async_read_header(socket, buffer, parser, use_tuple);
        if (rec) {
            // A head over its bound: 431 (RFC 6585 §5). Closed, or a request that
            // cannot be parsed: drop the connection.
            if (rec == bhttp::error::header_limit)
                co_await refuse(socket, head_block, http::Status::request_header_fields_too_large,
                                "Request Header Fields Too Large", options);
            break;
        }
        auto const& header = parser.get().base();
        if (is_http2_preface(header)) break;
        // RFC 9112 §6.1, §6.3: a Transfer-Encoding whose final coding is not chunked
        // leaves the body length unknown (whatever Content-Length says), so the
        // request cannot be framed safely: drop it like any unparsable request.
        if (header.find(bhttp::field::transfer_encoding) != header.end() && !parser.chunked()) break;
        if (!acceptable_target(header)) {
            co_await refuse(socket, head_block, http::Status::bad_request, "Bad Request", options);
            break;
        }

        bool expects_continue = header.version() >= 11 &&
                                util::iequals(header[bhttp::field::expect], "100-continue") &&
                                !parser.is_done();
        ConnectionBodyReader body(socket, buffer, parser, expects_continue);
        http::Request request{header, peer, body};

        http::Response response;
        try {
            response = co_await (*router)(request);
        } catch (...) {
            // Handlers answer every outcome; an escape here ends only this connection.
            break;
        }

        bool close = response.close || !parser.keep_alive() || body.failed();
        bool over_bound_in_handler = body.over_bound();
        bool unread = !parser.is_done();
        // The client still holds back a body it was never asked for: it cannot be
        // resynchronised, so the connection ends after the answer.
        if (unread && body.continue_pending()) close = true;
        // Drain a small unread body so the next request can follow on this connection.
        if (unread && !close) {
            std::array<char, 16384> sink;
            std::uint64_t drained = 0;
            while (!parser.is_done() && drained < 1024 * 1024) {
                auto got = co_await body.read_some(std::span<char>(sink.data(), sink.size()));
                if (!got || *got == 0) break;
                drained += *got;
            }
            if (!parser.is_done()) close = true;
            unread = !parser.is_done();
        }
        // Framing past its bound ends the connection, after a 400: in place of an
        // early answer (the request turned out malformed), or of the handler's own
        // answer to the failed read unless that is a refusal already.
        if (body.over_bound()) {
            close = true;
            if (!over_bound_in_handler || static_cast<unsigned>(response.status) < 400)
                response = refusal(http::Status::bad_request, "Bad Request");
        }

        bool head = header.method() == bhttp::verb::head;
        bool keep_alive_1_0 = header.version() == 10 && !close;
        // The common case (no body, or one in memory) is written from here in one
        // write, so it needs no coroutine frame of its own.
        WritePlan plan;
        plan_response(plan, head_block, response, head, close, keep_alive_1_0, header.version());
        if (plan.one_write()) {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head_block),
                                                   asio::buffer(plan.no_body ? std::string_view{} : plan.inline_body)};
            auto [wec, wn] = co_await write_all(socket, bufs);
            if (wec) break;
        } else {
            bool ok = co_await write_response(socket, head_block, plan);
            if (!ok) break;
        }
        // A body read grew the buffer; an idle keep-alive connection keeps little.
        if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
        if (close || plan.close) {
            if (unread) co_await linger_close(socket, options.linger_time);
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<http::Handler const> router,
                                  EventLoops& loops, ConnectionOptions options) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        bool wait = false;
        try {
            // A connection goes to the next event loop.
            auto [ec, socket] = co_await acceptor.async_accept(loops.next().get_executor(), use_tuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (!ec) serve_connection(std::move(socket), router, options);
            // Out of descriptors or another failure of the listener: wait a second.
            else wait = !is_connection_error(ec);
        } catch (...) {
            // Out of memory for the connection's coroutine: the connection is gone.
            wait = true;
        }
        if (wait) {
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
        }
    }
}

} // namespace

error_code open_listener(tcp::acceptor& acceptor, tcp::endpoint const& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(128, ec);
    return ec;
}

void serve_connection(tcp::socket socket, std::shared_ptr<http::Handler const> router, ConnectionOptions options) {
    auto executor = socket.get_executor();
    // Whatever escapes the session ends it there: its frame, and the socket with it,
    // is freed, and the event loop goes on with its other connections.
    asio::co_spawn(executor, session(std::move(socket), std::move(router), options), [](std::exception_ptr) {});
}

void serve(tcp::acceptor& acceptor, http::Handler router, EventLoops& loops, ConnectionOptions options) {
    auto shared = std::make_shared<http::Handler const>(std::move(router));
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor, std::move(shared), loops, options),
                   [](std::exception_ptr) {});
}

struct EventLoops::Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    // Made with the loop: asio creates an io_context's reactor (an epoll descriptor,
    // an eventfd and a timerfd) with the first timer or socket that needs it. Out of
    // descriptors, that would fail on the loop's first connection, in the accept
    // loop, as an exception; this timer makes the reactor now, at start-up.
    asio::steady_timer reactor_maker{ioc};
    std::thread thread;
};

EventLoops::EventLoops(unsigned count) {
    try {
        loops_.reserve(std::max(1u, count));
        for (unsigned i = 0; i < std::max(1u, count); ++i) loops_.push_back(std::make_unique<Loop>());
        // The loop threads are not pinned to CPUs: work a request hands to other
        // threads (a large directory's listing) must find the idle CPUs.
        for (auto& l : loops_) l->thread = std::thread([&ioc = l->ioc] { ioc.run(); });
    } catch (...) {
        stop_all();
        throw;
    }
}

EventLoops::~EventLoops() { stop_all(); }

void EventLoops::stop_all() noexcept {
    for (auto& l : loops_) {
        l->guard.reset();
        l->ioc.stop();
    }
    for (auto& l : loops_)
        if (l->thread.joinable()) l->thread.join();
}

asio::io_context& EventLoops::next() { return loops_[next_++ % loops_.size()]->ioc; }

} // namespace server

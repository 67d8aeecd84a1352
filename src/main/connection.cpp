#include "main/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/layers.hpp"
#include "http/response_writer.hpp"
#include "util/header_list.hpp"
#include "util/use_tuple.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <tuple>

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using util::use_tuple;

using http::plan_response;
using http::write_all;
using http::write_response;
using http::WritePlan;

namespace {

// Largest request header block accepted (request line and fields); a larger one
// gets 431 and ends the connection.
constexpr std::uint32_t header_limit = 64 * 1024;
// Largest chunk-size line with its extensions (RFC 9112 §7.1.1), and largest last
// chunk with its trailer section (§7.1.2), that the body reader holds while it
// waits for their end; past either the request gets 400 and the connection ends.
constexpr std::size_t chunk_line_limit = 4 * 1024;
constexpr std::size_t trailer_limit = 8 * 1024;

// Largest socket read while a request body is read. Large reads keep an upload to
// few syscalls and wake-ups; the buffer shrinks back after the request.
constexpr std::size_t body_read_room = 256 * 1024;

// Read size for a request head: what the buffer has room for, at least 512 bytes
// and at most 64 KiB a read, as Beast's own head reader sizes its reads.
std::size_t head_read_room(beast::flat_buffer const& buffer) {
    return std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 64 * 1024);
}

// After an answer that leaves request bytes unread, at most this much more is read
// and discarded before closing, so the client sees the answer instead of a reset.
constexpr std::size_t linger_limit = 8 * 1024 * 1024;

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
    // Non-blocking for this code too: a read or send made here returns would_block
    // instead of waiting for the socket. Without it they could hold up the loop.
    if (socket.non_blocking(true, ec); ec) {
        socket.close(ec);
        co_return;
    }
    beast::flat_buffer buffer;
    std::string head_block;   // reused for every response of the connection
    head_block.reserve(512);

    for (;;) {
        bhttp::request_parser<bhttp::buffer_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());

        // Parse what the buffer holds; until the head is whole, wait for the socket
        // to be readable and read it from here. A read started through asio is
        // tried at once and, when it succeeds, completes through the event loop's
        // queue, behind every other connection's work; the wait is reported by the
        // loop in the order requests arrive, and the request read then is answered
        // before the loop moves on. (asio re-arms the socket for each wait, so bytes
        // whose arrival the loop saw before the wait began are reported again.)
        error_code rec;
        for (;;) {
            if (buffer.size() > 0) {
                buffer.consume(parser.put(buffer.data(), rec));
                if (rec == bhttp::error::need_more) rec = {};
                if (rec || parser.is_header_done()) break;
            }
            std::tie(rec) = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
            if (rec) break;
            std::size_t room = head_read_room(buffer);
            std::size_t n = socket.read_some(buffer.prepare(room), rec);
            if (rec == asio::error::would_block) {
                rec = {};
                continue;
            }
            if (rec) break;
            buffer.commit(n);
        }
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
            // What the socket takes now goes out from here; only the rest waits.
            error_code sec;
            beast::buffers_suffix<decltype(bufs)> rest(bufs);
            rest.consume(socket.send(bufs, 0, sec));
            if (sec && sec != asio::error::would_block) break;
            if (beast::buffer_bytes(rest) > 0) {
                auto [wec, wn] = co_await write_all(socket, rest);
                if (wec) break;
            }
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

} // namespace

void serve_connection(tcp::socket socket, std::shared_ptr<http::Handler const> router, ConnectionOptions options) {
    auto executor = socket.get_executor();
    // Whatever escapes the session ends it there: its frame, and the socket with it,
    // is freed, and the event loop goes on with its other connections.
    asio::co_spawn(executor, session(std::move(socket), std::move(router), options), [](std::exception_ptr) {});
}

} // namespace server

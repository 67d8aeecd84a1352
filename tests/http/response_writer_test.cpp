// How a response is framed before it is written: the header block and the plan.
#include "http/response_writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Runs http::plan_response over a table of responses and compares the exact header block and the
// plan's flags. A case describes the response by kind of body and declared length, and the
// connection by HEAD, close, keep-alive and version; the loop builds a Response from it and plans
// it. Nothing is sent, so framing rules are tested without a socket. Between them the cases cover
// the ways a body can end: by length, by chunks, with the connection, or by not being there.
enum class Body { text, stream_with_length, stream_of_unknown_length };

struct Case {
    const char* name;
    http::Status status;
    Body body;
    const char* declared_length;   // a Content-Length the handler set, or null
    bool head;
    bool close;
    bool keep_alive_1_0;
    // Major and minor digit together: 11 for HTTP/1.1, 10 for HTTP/1.0. The status line says
    // HTTP/1.1 in both cases.
    unsigned version;
    const char* expected_block;
    bool expected_no_body;
    bool expected_chunked;
    bool expected_close;
};

TEST(ResponseWriter, PlanFramesEachKindOfResponse) {
    using S = http::Status;
    // Keep-alive yields to framing: over 1.0 a stream of unknown length can end only with the
    // connection, so that case asks for keep-alive and still expects Connection: close.
    Case const cases[] = {
        {"text body", S::ok, Body::text, nullptr, false, false, false, 11,
         "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 5\r\n\r\n", false, false, false},
        {"HEAD keeps the length the handler declared", S::ok, Body::text, "42", true, false, false, 11,
         "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 42\r\n\r\n", true, false, false},
        {"204 states no length (RFC 9110 §8.6)", S::no_content, Body::text, "7", false, false, false, 11,
         "HTTP/1.1 204 No Content\r\nDate: d\r\n\r\n", true, false, false},
        {"304 keeps the declared length", S::not_modified, Body::text, "10", false, false, false, 11,
         "HTTP/1.1 304 Not Modified\r\nDate: d\r\nContent-Length: 10\r\n\r\n", true, false, false},
        {"304 without a declared length states none", S::not_modified, Body::text, nullptr, false, false, false, 11,
         "HTTP/1.1 304 Not Modified\r\nDate: d\r\n\r\n", true, false, false},
        {"stream with its length", S::ok, Body::stream_with_length, nullptr, false, false, false, 11,
         "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 9\r\n\r\n", false, false, false},
        {"stream of unknown length over 1.1 goes chunked", S::ok, Body::stream_of_unknown_length, nullptr, false,
         false, false, 11, "HTTP/1.1 200 OK\r\nDate: d\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, false},
        {"stream of unknown length over 1.0 ends with the connection", S::ok, Body::stream_of_unknown_length,
         nullptr, false, false, true, 10, "HTTP/1.1 200 OK\r\nDate: d\r\nConnection: close\r\n\r\n", false, false,
         true},
        {"close asked for", S::ok, Body::text, nullptr, false, true, false, 11,
         "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", false, false, true},
        {"1.0 kept alive", S::not_found, Body::text, nullptr, false, false, true, 10,
         "HTTP/1.1 404 Not Found\r\nDate: d\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", false, false,
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response r(c.status);
        r.headers.set("Date", "d");
        if (c.declared_length) r.headers.set("Content-Length", c.declared_length);
        // With HEAD or a declared length the body stays empty, so a length such as 42 in the block
        // can only be the declared one. Otherwise "hello" accounts for the 5.
        if (c.body == Body::text) r.body = std::string(c.head || c.declared_length ? "" : "hello");
        else r.body = http::StreamBody{nullptr, c.body == Body::stream_with_length ? std::optional<std::uint64_t>(9)
                                                                                   : std::nullopt};
        // The block is built in a buffer that still holds the last response's.
        std::string block = "HTTP/1.1 500 stale\r\n";
        http::WritePlan plan;
        http::plan_response(plan, block, r, c.head, c.close, c.keep_alive_1_0, c.version);
        EXPECT_EQ(block, c.expected_block);
        EXPECT_EQ(plan.no_body, c.expected_no_body);
        EXPECT_EQ(plan.chunked, c.expected_chunked);
        EXPECT_EQ(plan.close, c.expected_close);
        // Text goes out together with its header block, and so does an answer without a body.
        // Streams that carry a body need further writes.
        EXPECT_EQ(plan.one_write(), c.body == Body::text || c.expected_no_body);
        if (c.body == Body::text && !c.expected_no_body) {
            EXPECT_EQ(plan.inline_body, "hello");
        }
    }
}

} // namespace

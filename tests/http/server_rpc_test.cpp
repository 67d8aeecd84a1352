// The RPC endpoint on real sockets: its fixed reply, the body limit, UTF-8, and
// a body cut short.
#include "server_test_support.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace servertest;

namespace {

// Posts bodies to /rpc and holds the answer's status, text and content type against fixed strings.
// An empty body or plain text gets the same reply under status 200 as JSON does, so only size,
// encoding and completeness of the body change the outcome. The first two tests go through the
// request helper; the last one works on the descriptor itself, because it has to stop sending in
// the middle of a body.
TEST_F(ServerTest, RpcRepliesWithTheFixedError) {
    const std::string reply =
        R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";
    ASSERT_EQ(reply.size(), 99u);
    for (std::string body : {std::string(R"({"jsonrpc":"2.0","id":"7","method":"m","params":[1]})"), std::string(),
                             std::string("hello"), std::string("[]")}) {
        for (auto ct : {std::vector<std::string>{"Content-Type: application/json"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(body);
            auto r = request(port(), "POST", "/rpc", ct, body);
            EXPECT_EQ(r.status, 200u);
            EXPECT_EQ(r.body, reply);
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            expect_layer_headers(r);
        }
    }
}

TEST_F(ServerTest, RpcBodyLimitAndUtf8) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> headers;
        unsigned status;
        std::string text;
    };
    const std::string reply =
        R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";
    // 2097152 is 2 * 1024 * 1024, so the first two cases are the last size accepted and the first
    // refused. In the UTF-8 cases the index counts the valid bytes before the fault: 2 for "ab".
    const Case cases[] = {
        {"exactly 2 MiB", std::string(2097152, 'a'), {}, 200, reply},
        {"one byte more", std::string(2097153, 'a'), {}, 413, "Failed to buffer the request body: length limit exceeded"},
        {"one byte more, chunked", "", {"Transfer-Encoding: chunked"}, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"lone 0xFF", "\xFF", {}, 400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"truncated sequence", "ab\xE2", {}, 400,
         "Request body didn't contain valid UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        if (!c.headers.empty()) {
            // 2 MiB + 1 in chunks of 64 KiB.
            std::string chunk(65536, 'b');
            // Hex 10000 is 65536, and 32 such chunks make 2097152 bytes; the single "b" after them
            // is the one byte too many.
            for (int i = 0; i < 32; ++i) body += "10000\r\n" + chunk + "\r\n";
            body += "1\r\nb\r\n0\r\n\r\n";
        }
        auto r = request(port(), "POST", "/rpc", c.headers, body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(ServerTest, RpcBodyCutShortIsA400) {
    // Of the 100 bytes announced only 9 go out; SHUT_WR then ends the sending side alone, so the
    // answer can still be read.
    int fd = connect_to(port());
    std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part";
    ::send(fd, head.data(), head.size(), 0);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    for (std::string s; !(s = read_some(fd, 2000)).empty() && s != "<timeout>";) out += s;
    ::close(fd);
    auto replies = parse_replies(out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400u);
    EXPECT_TRUE(replies[0].body.starts_with("Failed to buffer the request body: ")) << replies[0].body;
}

} // namespace

// The server on real sockets, byte for byte: messages and their bodies on the
// wire, and how connections are kept, pipelined and ended.
#include "server_test_support.hpp"
#include "test_server.hpp"

#include "assets/embedded_assets.hpp"
#include "http/router.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace servertest;

namespace {

// Header names of a reply in wire order.
std::vector<std::string> header_names(Reply const& r) {
    std::vector<std::string> out;
    for (auto const& [n, v] : r.headers) out.push_back(n);
    return out;
}

TEST_F(ServerTest, EmbeddedAssetsOnTheWire) {
    // Each asset's head is built once; every answer gets it with its own Date, length
    // and Connection line, whatever came before on the connection.
    struct Case {
        const char* name;
        const char* asset;
        const char* type;      // its Content-Type
        const char* request;   // sent twice on one connection, the second closing it
        std::vector<std::string> connection;   // the Connection values of the two answers
        bool head;
    };
    const Case cases[] = {
        {"icon", "favicon.svg", "image/svg+xml", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"icon over 1.0 kept alive", "favicon.svg", "image/svg+xml", "GET //favicon.svg?v=2 HTTP/1.0\r\n",
         {"keep-alive", "close"}, false},
        {"page", "index.html", "text/html", "GET / HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"bundle", "editor-component.bundle.js", "text/javascript",
         "GET /editor-component.bundle.js HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"HEAD of the bundle", "editor-component.bundle.js", "text/javascript",
         "HEAD /editor-component.bundle.js HTTP/1.1\r\nHost: x\r\n", {"", "close"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = assets::EmbeddedAssets::embedded().get(c.asset);
        if (!bytes) continue;   // a build that leaves the asset out
        bool v10 = std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos;
        std::string first = std::string(c.request) + (v10 ? "Connection: keep-alive\r\n" : "") + "\r\n";
        std::string second = std::string(c.request) + "Connection: close\r\n\r\n";
        auto replies = parse_replies(roundtrip(port(), first + second),
                                     c.head ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{});
        ASSERT_EQ(replies.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            auto const& r = replies[i];
            EXPECT_EQ(r.status, 200u);
            std::vector<std::string> names{"Content-Type",
                                           "Cache-Control",
                                           "Vary",
                                           "Access-Control-Allow-Origin",
                                           "X-Frame-Options",
                                           "Content-Security-Policy",
                                           "Access-Control-Allow-Credentials",
                                           "Date",
                                           "Content-Length"};
            if (!c.connection[i].empty()) names.push_back("Connection");
            EXPECT_EQ(header_names(r), names);
            EXPECT_EQ(r.header("Content-Type"), c.type);
            EXPECT_EQ(r.header("Cache-Control"), "public, max-age=3600");
            EXPECT_EQ(r.header("Content-Length"), std::to_string(bytes->size()));
            if (!c.connection[i].empty()) {
                EXPECT_EQ(r.header("Connection"), c.connection[i]);
            }
            expect_layer_headers(r);
            if (c.head) EXPECT_EQ(r.body, "");
            else EXPECT_TRUE(r.body == *bytes) << r.body.size();
        }
    }
}

// A large multistatus leaves in pieces, gathered straight from memory: on the wire
// it is the same document, with its length, as the sequential walk writes, and the
// connection goes on to the next request.
TEST_F(ServerTest, LargeMultistatusOnTheWire) {
    for (int i = 0; i < 1500; ++i) dir.write("big/m" + std::to_string(i) + (i % 97 ? ".txt" : " &x.md"), "x");
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=\r\n";
    std::string bytes = "PROPFIND /dav/big/ HTTP/1.1\r\nHost: t\r\nDepth: 1\r\n" + auth + "\r\n";
    bytes += "PROPFIND /dav/big/ HTTP/1.1\r\nHost: t\r\nDepth: infinity\r\nX-Litmus: walk\r\n" + auth + "\r\n";
    bytes += "GET /favicon.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), bytes, false, 10000));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].status, 207u);
    EXPECT_EQ(replies[1].status, 207u);
    // A listing goes out chunked, as it is produced.
    EXPECT_EQ(replies[0].header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(replies[0].header("Content-Length"));
    EXPECT_GT(replies[0].body.size(), 500000u);
    EXPECT_TRUE(replies[0].body == replies[1].body);
    EXPECT_EQ(replies[2].status, 200u);
}

// File bodies go out partly with sendfile and end from memory; every length around
// that split, and a range that starts and ends inside the file, arrive whole and in
// order on one connection.
TEST_F(ServerTest, FileBodiesOfEveryLengthOnTheWire) {
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=\r\n";
    std::vector<std::size_t> const sizes{0, 1, 65535, 262143, 262144, 262145, 3 * 1024 * 1024 + 7};
    std::vector<std::string> contents;
    std::string bytes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string content(sizes[i], '\0');
        for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        dir.write("files/f" + std::to_string(i), content);
        contents.push_back(std::move(content));
        bytes += "GET /dav/files/f" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
    }
    bytes += "GET /dav/files/f6 HTTP/1.1\r\nHost: t\r\n" + auth + "Range: bytes=1001-3000000\r\n\r\n";
    bytes += "GET /favicon.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), bytes, false, 10000));
    ASSERT_EQ(replies.size(), sizes.size() + 2);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200u) << sizes[i];
        EXPECT_EQ(replies[i].header("Content-Length"), std::to_string(sizes[i]));
        EXPECT_TRUE(replies[i].body == contents[i]) << "body of " << sizes[i] << " bytes differs";
    }
    auto const& ranged = replies[sizes.size()];
    EXPECT_EQ(ranged.status, 206u);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes 1001-3000000/" + std::to_string(sizes[6]));
    EXPECT_TRUE(ranged.body == contents[6].substr(1001, 3000000 - 1001 + 1)) << "ranged body differs";
    EXPECT_EQ(replies.back().status, 200u);
}

// A file that is shorter than the region its body announced (it shrank after the
// answer was planned) ends the connection instead of sending a short body as whole,
// whether the missing bytes fall in the part sent from the file or in the end.
TEST(ServerStreams, FileShorterThanItsRegionEndsTheConnection) {
    TempDir dir;
    auto path = dir.write("short.bin", std::string(100000, 'x'));
    class Region final : public util::BodySource {
    public:
        Region(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
        boost::system::result<std::size_t> read(std::span<char>) override { return std::size_t{0}; }
        std::optional<util::FileRegion> file_region() override { return util::FileRegion{fd_, 0, length_}; }

    private:
        int fd_;
        std::uint64_t length_;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        TestServer server([fd](http::Request& req) -> boost::asio::awaitable<http::Response> {
            std::uint64_t length = req.target() == "/lead" ? 1000000 : 150000;
            http::Response r;
            r.body = http::StreamBody{std::make_unique<Region>(fd, length), length};
            co_return r;
        });
        for (std::string target : {"/lead", "/tail"}) {
            auto got = roundtrip(server.port(),
                                 "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\nGET /again HTTP/1.1\r\nHost: t\r\n\r\n",
                                 false, 5000);
            // At most the one answer, cut short: the second request is never answered.
            EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << target;
            EXPECT_LT(got.size(), 150000u) << target;
        }
    }
    ::close(fd);
}

// A streamed body of unknown length: chunked over HTTP/1.1 (the connection stays),
// ended by closing the connection over HTTP/1.0, which must then really close.
TEST(ServerStreams, BodyOfUnknownLength) {
    class Text final : public util::BodySource {
    public:
        boost::system::result<std::size_t> read(std::span<char> buf) override {
            std::size_t n = std::min(buf.size(), left_.size());
            std::copy_n(left_.data(), n, buf.data());
            left_.remove_prefix(n);
            return n;
        }

    private:
        std::string_view left_ = "streamed";
    };
    TestServer server([](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response r;
        r.body = http::StreamBody{std::make_unique<Text>(), std::nullopt};
        co_return r;
    });
    auto port = server.port();

    auto start = std::chrono::steady_clock::now();
    // Even when the client asks to keep the connection.
    auto old = roundtrip(port, "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 5000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "the connection was left open";
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(old.ends_with("\r\n\r\nstreamed")) << old;

    auto chunked = roundtrip(port, "GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto replies = parse_replies(chunked);
    ASSERT_EQ(replies.size(), 2u);
    for (auto const& r : replies) {
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.body, "streamed");
    }
}

// A body of many pieces, lent at most per_peek of them at a time, that scribbles
// over every byte it gets back and notes a byte given back that it never lent.
class Lender final : public util::BodySource {
public:
    explicit Lender(std::atomic<bool>& fault) : fault_(fault), body_(expected()) {}
    boost::system::result<std::size_t> read(std::span<char>) override { return std::size_t{0}; }
    bool lends() const override { return true; }
    boost::asio::awaitable<boost::system::result<std::size_t>> peek_async(util::BodyPieces& out) override {
        // At most per_peek pieces from the first byte not handed back.
        std::size_t from = consumed_;
        std::size_t to = std::min(body_.size(), (from / piece + per_peek) * piece);
        for (std::size_t at = from; at < to; at = (at / piece + 1) * piece)
            out.emplace_back(body_.data() + at, std::min(to, (at / piece + 1) * piece) - at);
        lent_ = to;
        co_return to - from;
    }
    void consume(std::size_t n) override {
        if (consumed_ + n > lent_) fault_ = true;   // more than was lent
        n = std::min(n, lent_ - consumed_);
        std::fill_n(body_.data() + consumed_, n, '#');
        consumed_ += n;
    }
    bool ended() const override { return lent_ == body_.size(); }
    static std::string expected() {
        std::string body(pieces * piece, ' ');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / piece) % 26);
        return body;
    }

private:
    static constexpr std::size_t pieces = 400, piece = 7001, per_peek = 150;
    std::atomic<bool>& fault_;
    std::string body_;
    std::size_t lent_ = 0, consumed_ = 0;
};

// A source that lends its bytes has them written where they lie, in as many sends
// as the socket needs, and gets each byte back only once it went out: the source
// scribbles over what it got back, so a byte sent after it was handed back shows on
// the wire. More pieces in one peek than one send takes (64), and more bytes than
// the socket buffers hold, so the writes are partial.
TEST(ServerStreams, LentBodyIsHandedBackAsItGoesOut) {
    std::atomic<bool> fault{false};
    TestServer server([&fault](http::Request&) -> boost::asio::awaitable<http::Response> {
        http::Response r;
        r.body = http::StreamBody{std::make_unique<Lender>(fault), std::nullopt};
        co_return r;
    });
    auto replies = parse_replies(roundtrip(
        server.port(), "GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
        false, 10000));
    ASSERT_EQ(replies.size(), 2u);
    for (auto const& r : replies) {
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.body.size(), Lender::expected().size());
        EXPECT_TRUE(r.body == Lender::expected());
    }
    EXPECT_FALSE(fault);
}

// A handler that throws (which no handler should) ends only its own connection,
// on whichever event loop it ran; the loops go on serving the others.
TEST(ServerStreams, AnEscapingExceptionEndsOnlyItsConnection) {
    TestServer server([](http::Request& req) -> boost::asio::awaitable<http::Response> {
        if (req.target() == "/throw") throw std::runtime_error("handler fault");
        co_return http::plain_text(http::Status::ok, "fine");
    });
    for (int i = 0; i < 8; ++i) {   // every loop meets a few
        auto out = roundtrip(server.port(), "GET /throw HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(out, "");
        EXPECT_EQ(request(server.port(), "GET", "/ok").body, "fine");
    }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    std::string reqs;
    for (int i = 0; i < 5; ++i) reqs += "GET /missing" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    reqs += "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    reqs += "GET /a..b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), reqs));
    ASSERT_EQ(replies.size(), 7u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(replies[i].status, 404u);
    EXPECT_EQ(replies[5].status, 200u);
    EXPECT_EQ(replies[5].body.size(), 99u);
    EXPECT_EQ(replies[6].status, 400u);
}

// Reads from fd until `count` whole replies have come, or timeout_ms passes with
// nothing more to read.
std::vector<Reply> read_replies(int fd, std::size_t count, int timeout_ms = 3000) {
    std::string got;
    while (parse_replies(got).size() < count) {
        std::string more = read_some(fd, timeout_ms);
        if (more.empty() || more == "<timeout>") break;
        got += more;
    }
    return parse_replies(got);
}

TEST(ServerReads, EveryRequestIsReadHoweverItsBytesArrive) {
    // A route answered at once, and one whose handler waits on a timer; on one
    // connection, request heads arrive one at a time, while the answer before them
    // waits, in two parts, and two in one send.
    using namespace std::chrono_literals;
    auto router = std::make_shared<http::Router>();
    router->route("/now", {http::Verb::get}, "GET,HEAD", [](http::Request&) {
        http::Response r;
        r.body = std::string("now");
        return r;
    });
    router->route("/later", {http::Verb::get}, "GET,HEAD", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 150ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        http::Response r;
        r.body = std::string("later");
        co_return r;
    });
    TestServer server([router](http::Request& request) { return (*router)(request); });
    int fd = connect_to(server.port());
    std::string const now = "GET /now HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string const later = "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
    auto send_all = [fd](std::string const& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    auto expect_bodies = [fd](std::vector<std::string> const& bodies) {
        auto replies = read_replies(fd, bodies.size());
        ASSERT_EQ(replies.size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(replies[i].status, 200u);
            EXPECT_EQ(replies[i].body, bodies[i]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("one at a time, answered in place");
        send_all(now);
        expect_bodies({"now"});
    }
    {
        SCOPED_TRACE("sent while the answer before it waits");
        send_all(later);
        std::this_thread::sleep_for(30ms);
        send_all(now);
        expect_bodies({"later", "now"});
    }
    send_all(now);
    expect_bodies({"now"});
    {
        SCOPED_TRACE("a head in two parts");
        send_all(now.substr(0, 12));
        std::this_thread::sleep_for(20ms);
        send_all(now.substr(12));
        expect_bodies({"now"});
    }
    {
        SCOPED_TRACE("two heads in one send");
        send_all(now + now);
        expect_bodies({"now", "now"});
    }
    ::close(fd);
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
    auto once = roundtrip(port(), "GET /missing HTTP/1.0\r\n\r\nGET /missing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_replies(once).size(), 1u);
    auto kept = roundtrip(port(), "GET /m HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /m HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_replies(kept).size(), 2u);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    int fd = connect_to(port());
    std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    EXPECT_EQ(read_some(fd, 2000), "HTTP/1.1 100 Continue\r\n\r\n");
    ::send(fd, "{}", 2, 0);
    std::string rest;
    for (std::string s; !(s = read_some(fd, 2000)).empty() && s != "<timeout>";) rest += s;
    ::close(fd);
    auto replies = parse_replies(rest);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
}

TEST_F(ServerTest, Http2PrefaceIsClosedWithoutAByte) {
    auto bytes = roundtrip(port(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    EXPECT_EQ(bytes, "");
}

TEST_F(ServerTest, MalformedRequestsEndOnlyTheirConnection) {
    const char* bad[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
    };
    for (auto b : bad) {
        SCOPED_TRACE(b);
        auto out = roundtrip(port(), b, true, 1000);
        // Nothing but, at most, an answer to a request that parsed before the fault.
        EXPECT_EQ(out.find("200 OK"), std::string::npos);
    }
    // A header block over the limit ends the connection too.
    std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n";
    EXPECT_EQ(roundtrip(port(), huge, true, 1000).find("200"), std::string::npos);
    EXPECT_EQ(request(port(), "GET", "/missing").status, 404u);
}

TEST_F(ServerTest, IdleConnectionsDoNotBlockNewClients) {
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(connect_to(port()));
    // Half of them have sent half a request.
    for (std::size_t i = 0; i < idle.size(); i += 2) ::send(idle[i], "GET / HT", 8, 0);
    auto r = request(port(), "GET", "/missing");
    EXPECT_EQ(r.status, 404u);
    for (int fd : idle) ::close(fd);
}

} // namespace

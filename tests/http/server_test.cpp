// The server, router and layers on real sockets, byte for byte.
#include "test_server.hpp"

#include "assets/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

using namespace testing_support;

namespace {

// Runs a real server on loopback and checks what leaves its sockets: routing, the headers common
// to the answers, the allow list, body framing, and when a connection is kept or ended. Tests of
// the application use a fixture that owns a directory, the state and a server, while the
// ServerStreams tests start a server around a handler of their own to feed it unusual bodies or a
// thrown exception. Raw exchanges join requests into one string, pass it to roundtrip and split
// the result with parse_replies. Tests that must pause between sends use connect_to and read_some
// instead.
constexpr const char* vary_value = "origin, access-control-request-method, access-control-request-headers";

// The order of the members matters: the state is made from the directory's path and the server
// from the state, and destruction runs the other way, so the server goes before the directory it
// serves. GoogleTest builds a new fixture for each test, so files and allow-list entries do not
// carry over.
class ServerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<app::AppState> state = make_state(dir.path());
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
};

// Called on answers of very different kinds (200, 400, 403, 404, 405), since these headers do not
// depend on the route. The checks are non-fatal, so the caller goes on after a failure; its
// SCOPED_TRACE tells which case failed.
void expect_layer_headers(Reply const& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("X-Frame-Options"), "ALLOWALL");
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors *");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_TRUE(r.header("Date").has_value());
    // A reply may have several Vary lines, so all headers are walked and one line with exactly
    // this value is enough. The name is compared without regard to case, the value byte for byte.
    bool vary = false;
    for (auto const& [n, v] : r.headers)
        if (strcasecmp(n.c_str(), "vary") == 0 && v == vary_value) vary = true;
    EXPECT_TRUE(vary);
}

TEST_F(ServerTest, RouteTableAndMethodFilter) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        unsigned status;
        // Compared as an optional: nullopt demands that the reply has no Allow header at all.
        std::optional<std::string> allow;
        // nullopt skips the check, whereas "" demands an empty body.
        std::optional<std::string> body;   // when checked
    };
    // A known path with the wrong method gives 405 and names the methods it takes; a path that
    // matches no route gives 404. Matching is exact on the path as sent: "/%65dit" would decode to
    // "/edit" yet is not found, and neither capitals nor a trailing slash are forgiven. "/a..b"
    // shows that two dots are refused even inside a longer segment, and "/dav2" that the mount
    // ends at a segment boundary.
    const Case cases[] = {
        {"POST / is not served", "POST", "/", 405, "GET,HEAD", ""},
        {"PUT /editor", "PUT", "/editor", 405, "GET,HEAD", ""},
        {"DELETE /edit", "DELETE", "/edit", 405, "GET,HEAD", ""},
        {"GET /rpc", "GET", "/rpc", 405, "POST", ""},
        {"HEAD /rpc", "HEAD", "/rpc", 405, "POST", std::nullopt},
        {"api listing reaches the fallback", "GET", "/api/files", 404, std::nullopt, "Not found"},
        {"api file with query reaches the fallback", "GET", "/api/file?path=notes.md", 404, std::nullopt, "Not found"},
        {"POST api file reaches the fallback", "POST", "/api/file?path=notes.md", 404, std::nullopt, "Not found"},
        {"voice socket path reaches the fallback", "GET", "/ws/voice", 404, std::nullopt, "Not found"},
        {"dav2 is not the mount", "PROPFIND", "/dav2", 404, std::nullopt, "Not found"},
        {"DAV in capitals is not the mount", "GET", "/DAV/x", 404, std::nullopt, "Not found"},
        {"trailing slash on /edit", "GET", "/edit/", 404, std::nullopt, "Not found"},
        {"percent-encoded letter", "GET", "/%65dit", 404, std::nullopt, "Not found"},
        {"parent segment", "GET", "/a..b", 400, std::nullopt, "Invalid path"},
        {"dav mount asks for credentials", "PROPFIND", "/dav/notes/a.md", 401, std::nullopt, "Unauthorized"},
        {"dav root asks for credentials", "PROPFIND", "/dav", 401, std::nullopt, "Unauthorized"},
        {"dav root slash asks for credentials", "GET", "/dav/", 401, std::nullopt, "Unauthorized"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Allow"), c.allow);
        if (c.body) {
            EXPECT_EQ(r.body, *c.body);
        }
        // The list of methods belongs to the answers to OPTIONS, so an ordinary reply must come
        // without it.
        EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
        expect_layer_headers(r);
    }
}

// RFC 9112 §3.2.2: the absolute form is accepted and routed on its path, the
// WebDAV engine included; targets in no form a server takes are refused with 400.
TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedOnTheirPath) {
    dir.write("a.txt", "alpha");
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=";
    // The status of the page is measured with an ordinary target and not fixed here, so the
    // absolute form has to match whatever this build answers. The check against 0 keeps two failed
    // exchanges from passing as equal.
    unsigned const edit_status = request(port(), "GET", "/edit").status;
    ASSERT_NE(edit_status, 0u);
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::vector<std::string> headers;
        unsigned status;
        std::optional<std::string> body_has;
    };
    // The cases run in order on one directory, and the COPY leaves b.txt behind for the check
    // after the loop. The expected status for the root is also measured, while this table is being
    // built.
    const Case cases[] = {
        {"page", "GET", "http://127.0.0.1:8080/edit", {}, edit_status, std::nullopt},
        {"scheme in capitals", "GET", "HTTP://127.0.0.1:8080/edit", {}, edit_status, std::nullopt},
        {"no path is the root", "GET", "http://127.0.0.1:8080", {}, request(port(), "GET", "/").status, std::nullopt},
        {"method filter on the path", "GET", "http://127.0.0.1:8080/rpc", {}, 405, std::nullopt},
        {"asset with a query", "GET", "http://127.0.0.1:8080/favicon.svg?v=2", {}, 200, "<svg"},
        {"other host name", "GET", "http://example.com/missing", {}, 404, "Not found"},
        {"listing", "PROPFIND", "http://127.0.0.1:8080/dav/", {auth, "Depth: 1"}, 207, "<D:href>/dav/a.txt</D:href>"},
        {"file", "GET", "http://127.0.0.1:8080/dav/a.txt", {auth}, 200, "alpha"},
        {"still behind the gate", "PROPFIND", "http://127.0.0.1:8080/dav/", {}, 401, std::nullopt},
        {"traversal still refused", "GET", "http://127.0.0.1:8080/dav/../a.txt", {auth}, 403, std::nullopt},
        // The authority stands for Host (sent as "127.0.0.1"), so a Destination on
        // it is this server's.
        {"copy on the target's authority", "COPY", "http://127.0.0.1:8080/dav/a.txt",
         {auth, "Destination: http://127.0.0.1:8080/dav/b.txt"}, 201, std::nullopt},
        {"authority form", "GET", "127.0.0.1:8080", {}, 400, "Bad Request"},
        {"name without a slash", "GET", "favicon.svg", {}, 400, "Bad Request"},
        {"other scheme", "GET", "https://127.0.0.1:8080/edit", {}, 400, "Bad Request"},
        {"no host", "GET", "http:///edit", {}, 400, "Bad Request"},
        {"asterisk outside OPTIONS", "GET", "*", {}, 400, "Bad Request"},
        {"asterisk for OPTIONS", "OPTIONS", "*", {}, 200, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(port(), c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.body_has) {
            EXPECT_NE(r.body.find(*c.body_has), std::string::npos) << r.body.substr(0, 300);
        }
        // A target that cannot be interpreted also costs the client its connection, but the
        // refusal still carries the common headers.
        if (c.status == 400) {
            EXPECT_EQ(r.header("Connection"), "close");
            expect_layer_headers(r);
        }
    }
    // Status 201 alone would not show where the copy went; reading it back through an ordinary
    // target proves that both forms reach the same tree.
    EXPECT_EQ(request(port(), "GET", "/dav/b.txt", {auth}).body, "alpha");
}

TEST_F(ServerTest, OptionsIsAnsweredByTheCrossOriginLayer) {
    struct Case {
        const char* target;
        std::optional<std::string> allow;
        bool dav;
    };
    // The status is 200 even for "/nowhere" and "/a..b", which a GET answers with 404 and 400.
    // Allow and the DAV headers still depend on the path: the plain routes name their methods, the
    // mount sends DAV without Allow, and unknown paths send neither.
    const Case cases[] = {
        {"/", "GET,HEAD", false},       {"/editor", "GET,HEAD", false}, {"/edit", "GET,HEAD", false},
        {"/rpc", "POST", false},        {"/dav/notes", std::nullopt, true}, {"/dav", std::nullopt, true},
        {"/nowhere", std::nullopt, false}, {"/a..b", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        // PATCH is not in the list expected below, which shows that the answer is a fixed list and
        // does not echo the method asked for.
        auto r = request(port(), "OPTIONS", c.target, {"Access-Control-Request-Method: PATCH"});
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"),
                  "GET,POST,DELETE,OPTIONS,PUT,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "*");
        EXPECT_EQ(r.header("Allow"), c.allow);
        EXPECT_EQ(r.header("DAV").has_value(), c.dav);
        if (c.dav) {
            EXPECT_EQ(r.header("MS-Author-Via"), "DAV");
        }
        // Together with the check in expect_layer_headers this means that the single Vary line is
        // the full expected value, with no second one added by a route.
        EXPECT_EQ(r.count("Vary"), 1u);
        expect_layer_headers(r);
    }
}

TEST_F(ServerTest, RefusedClientsGet403ButOptionsStillAnswers) {
    // The server shares this state, so the entry takes effect although the server is already
    // running. Without an entry the loopback client is served, as the other tests show; an entry
    // for a different address shuts it out.
    state->allowed.insert(boost::asio::ip::make_address("10.0.0.5"));
    // The targets include ones that would otherwise end in 404 or 400, so a 403 for each shows
    // that the client is judged before the path. Credentials are sent so that the refusal on the
    // mount cannot be put down to their absence.
    for (const char* target : {"/", "/edit", "/favicon.svg", "/nowhere", "/a..b", "/dav/x"}) {
        SCOPED_TRACE(target);
        auto r = request(port(), "GET", target, {"Authorization: Basic YWRtaW46dm9yYnU="});
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Access denied");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        expect_layer_headers(r);
    }
    EXPECT_EQ(request(port(), "POST", "/rpc", {}, "{}").status, 403u);
    // OPTIONS is answered ahead of the allow list, so a refused client still gets its 200.
    EXPECT_EQ(request(port(), "OPTIONS", "/dav/x").status, 200u);
}

TEST_F(ServerTest, AllowListMatchesFamilyAndBytes) {
    struct Case {
        std::vector<const char*> allowed;
        unsigned status;
    };
    // The client connects over IPv4, and 404 means that it was let in and merely asked for a
    // missing path. The IPv6 loopback is a different address, and the IPv4-mapped form does not
    // match either, although it ends in the same four bytes. One matching entry among several is
    // enough.
    const Case cases[] = {
        {{"127.0.0.1"}, 404},
        {{"::1"}, 403},
        {{"::ffff:127.0.0.1"}, 403},
        {{"10.0.0.5", "127.0.0.1"}, 404},
    };
    for (auto const& c : cases) {
        // Each case needs its own state and server: entries added to a shared set would pile up,
        // and the one from the first case would then admit the client in all the later ones.
        auto s = make_state(dir.path());
        for (auto a : c.allowed) s->allowed.insert(boost::asio::ip::make_address(a));
        TestServer srv(s);
        auto r = request(srv.port(), "GET", "/nowhere");
        EXPECT_EQ(r.status, c.status) << c.allowed.back();
    }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutBody) {
    auto bytes = roundtrip(port(), "HEAD /rpc HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The bytes do not tell the parser that a reply answers a HEAD, so index 0 is named as having
    // no body. Body bytes sent by mistake would end up in front of the second reply and upset the
    // checks on it.
    auto replies = parse_replies(bytes, {0});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 405u);
    EXPECT_EQ(replies[1].status, 404u);
    EXPECT_EQ(replies[1].body, "Not found");

    // HEAD on the fallback: the length a GET would send, no body bytes.
    auto head = roundtrip(port(), "HEAD /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // "Not found" is 9 bytes long.
    EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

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
    // The request texts stop after their last header line, without the blank line, so that a
    // Connection line can still be added. The second case also shows that a doubled slash and a
    // query lead to the same asset.
    const Case cases[] = {
        {"icon", "favicon.svg", "image/svg+xml", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"icon over 1.0 kept alive", "favicon.svg", "image/svg+xml", "GET //favicon.svg?v=2 HTTP/1.0\r\n",
         {"keep-alive", "close"}, false},
        {"page", "index.html", "text/html", "GET / HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"bundle from its memory file", "editor-component.bundle.js", "text/javascript",
         "GET /editor-component.bundle.js HTTP/1.1\r\nHost: x\r\n", {"", "close"}, false},
        {"HEAD of the bundle", "editor-component.bundle.js", "text/javascript",
         "HEAD /editor-component.bundle.js HTTP/1.1\r\nHost: x\r\n", {"", "close"}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = assets::EmbeddedAssets::embedded().get(c.asset);
        if (!bytes) continue;   // a build that leaves the asset out
        bool v10 = std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos;
        // HTTP/1.0 closes after one answer unless asked otherwise, so its first request must ask
        // to be kept alive for the second to be answered. HTTP/1.1 stays open by default and needs
        // no line.
        std::string first = std::string(c.request) + (v10 ? "Connection: keep-alive\r\n" : "") + "\r\n";
        std::string second = std::string(c.request) + "Connection: close\r\n\r\n";
        // For HEAD both replies are named as having no body, because their Content-Length still
        // gives the full size of the asset.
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
            // An empty string in the table means that the header must be absent, not that it is
            // present with an empty value.
            if (!c.connection[i].empty()) names.push_back("Connection");
            // Comparing the whole list catches a header that is missing, repeated, added or out of
            // order, which lookups by name would not all show.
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
    // Every 97th name, starting with m0, contains a space and an ampersand, 16 of the 1500, so the
    // listing also includes names that need escaping in its links and XML.
    for (int i = 0; i < 1500; ++i) dir.write("big/m" + std::to_string(i) + (i % 97 ? ".txt" : " &x.md"), "x");
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=\r\n";
    std::string bytes = "PROPFIND /dav/big/ HTTP/1.1\r\nHost: t\r\nDepth: 1\r\n" + auth + "\r\n";
    // The directory has no subdirectories, so Depth: infinity covers the same entries as Depth: 1
    // and the two documents can be compared byte for byte.
    bytes += "PROPFIND /dav/big/ HTTP/1.1\r\nHost: t\r\nDepth: infinity\r\nX-Litmus: walk\r\n" + auth + "\r\n";
    bytes += "GET /favicon.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), bytes, false, 10000));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].status, 207u);
    EXPECT_EQ(replies[1].status, 207u);
    // A listing goes out chunked, as it is produced.
    EXPECT_EQ(replies[0].header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(replies[0].header("Content-Length"));
    // Guards the comparison that follows, since two empty or very short bodies would be equal as
    // well.
    EXPECT_GT(replies[0].body.size(), 500000u);
    // Compared inside EXPECT_TRUE so that a difference does not print two bodies of more than half
    // a megabyte.
    EXPECT_TRUE(replies[0].body == replies[1].body);
    EXPECT_EQ(replies[2].status, 200u);
}

// File bodies go out partly with sendfile and end from memory; every length around
// that split arrives whole and in order on one connection.
TEST_F(ServerTest, FileBodiesOfEveryLengthOnTheWire) {
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=\r\n";
    // 262144 is 256 KiB and is tried with a neighbour on each side; 0 and 1 are the smallest
    // bodies, and the last size is not a multiple of any power of two above 1.
    std::vector<std::size_t> const sizes{0, 1, 65535, 262143, 262144, 262145, 3 * 1024 * 1024 + 7};
    std::vector<std::string> contents;
    std::string bytes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string content(sizes[i], '\0');
        // File 0 starts "ahovc" and file 1 starts one letter further on, "bipwd". Bytes that are
        // shifted, or that come from the neighbouring file, therefore differ from the expected
        // ones.
        for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + (k * 7 + i) % 26);
        dir.write("files/f" + std::to_string(i), content);
        contents.push_back(std::move(content));
        bytes += "GET /dav/files/f" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" + auth + "\r\n";
    }
    bytes += "GET /favicon.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), bytes, false, 10000));
    // All requests travel in one string, so a body of the wrong length would also throw off the
    // replies behind it.
    ASSERT_EQ(replies.size(), sizes.size() + 1);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200u) << sizes[i];
        EXPECT_EQ(replies[i].header("Content-Length"), std::to_string(sizes[i]));
        EXPECT_TRUE(replies[i].body == contents[i]) << "body of " << sizes[i] << " bytes differs";
    }
    EXPECT_EQ(replies.back().status, 200u);
}

// A file that is shorter than the region its body announced (it shrank after the
// answer was planned) ends the connection instead of sending a short body as whole,
// whether the missing bytes fall in the part sent from the file or in the end.
TEST(ServerStreams, FileShorterThanItsRegionEndsTheConnection) {
    TempDir dir;
    auto path = dir.write("short.bin", std::string(100000, 'x'));
    // Announces length_ bytes of the file whatever its real size is. It only borrows the
    // descriptor and never closes it, because one descriptor serves several responses.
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
        // The server lives in an inner scope and is destroyed before the descriptor is closed, so
        // no answer can still be reading from it then.
        TestServer server([fd](http::Request& req) -> boost::asio::awaitable<http::Response> {
            // The file holds 100000 bytes: "/lead" announces 900000 more than that, "/tail" only
            // 50000 more.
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
            // The file's 100000 bytes and a head stay well below this bound, so padding the body
            // up to the announced length would be noticed. The search above starts at offset 1 to
            // pass over the status line of the first answer.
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
        // Copies as much as fits and moves the view forward; once the view is empty it returns 0,
        // which ends the body. Each response gets its own Text, so the text starts afresh for
        // every request.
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

    // The bytes alone would look right even if the connection stayed open, so the time is measured
    // too: the exchange has to end by the server closing, well before the 5000 given as its limit.
    auto start = std::chrono::steady_clock::now();
    // Even when the client asks to keep the connection.
    auto old = roundtrip(port, "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 5000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2)) << "the connection was left open";
    EXPECT_NE(old.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(old.ends_with("\r\n\r\nstreamed")) << old;

    auto chunked = roundtrip(port, "GET /x HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto replies = parse_replies(chunked);
    // The second reply can only arrive if the end of the first chunked body was marked on the wire
    // and the connection outlived it.
    ASSERT_EQ(replies.size(), 2u);
    for (auto const& r : replies) {
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.body, "streamed");
    }
}

// A handler that throws (which no handler should) ends only its own connection,
// on whichever event loop it ran; the loops go on serving the others.
TEST(ServerStreams, AnEscapingExceptionEndsOnlyItsConnection) {
    TestServer server([](http::Request& req) -> boost::asio::awaitable<http::Response> {
        // Thrown inside the coroutine before any response exists, so there is nothing to send for
        // this request.
        if (req.target() == "/throw") throw std::runtime_error("handler fault");
        co_return http::plain_text(http::Status::ok, "fine");
    });
    for (int i = 0; i < 8; ++i) {   // every loop meets a few
        auto out = roundtrip(server.port(), "GET /throw HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
        // Not even an error status is sent, and "/ok", waiting behind on the same connection, is
        // dropped with it.
        EXPECT_EQ(out, "");
        EXPECT_EQ(request(server.port(), "GET", "/ok").body, "fine");
    }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    std::string reqs;
    for (int i = 0; i < 5; ++i) reqs += "GET /missing" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    // The 5 body bytes run straight into the next request line. Were they not consumed as a body,
    // the server would read "helloGET" as the next method.
    reqs += "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    reqs += "GET /a..b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), reqs));
    ASSERT_EQ(replies.size(), 7u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(replies[i].status, 404u);
    EXPECT_EQ(replies[5].status, 200u);
    // 99 is the length of the fixed RPC reply, which together with the statuses shows that the
    // POST was answered in sixth place.
    EXPECT_EQ(replies[5].body.size(), 99u);
    EXPECT_EQ(replies[6].status, 400u);
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
    // Two requests are sent but one answer is expected: without a request to keep it, the
    // connection ends after the first.
    auto once = roundtrip(port(), "GET /missing HTTP/1.0\r\n\r\nGET /missing HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_replies(once).size(), 1u);
    auto kept = roundtrip(port(), "GET /m HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /m HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_replies(kept).size(), 2u);
}

// Opens a connection and returns its descriptor.
int connect_to(unsigned short port) {
    int fd = connect_loopback(port);
    // A fatal assertion is only possible in a function returning void, so a failure is recorded
    // here and the negative descriptor still goes back to the caller.
    EXPECT_GE(fd, 0);
    return fd;
}

// Makes one wait and one recv of at most 4096 bytes, so the result may be just a part of a reply
// and callers loop to collect the rest. An empty string means that the peer closed or recv failed;
// "<timeout>" means that nothing came in time or poll failed.
std::string read_some(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
    int fd = connect_to(port());
    std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
    ::send(fd, head.data(), head.size(), 0);
    // The body is held back until this interim answer arrives, so a server that waited for the
    // body first would run into the timeout.
    EXPECT_EQ(read_some(fd, 2000), "HTTP/1.1 100 Continue\r\n\r\n");
    ::send(fd, "{}", 2, 0);
    std::string rest;
    // The interim answer has already been read, so only the final reply is collected. Connection:
    // close in the request makes the server end the loop by closing.
    for (std::string s; !(s = read_some(fd, 2000)).empty() && s != "<timeout>";) rest += s;
    ::close(fd);
    auto replies = parse_replies(rest);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
}

TEST_F(ServerTest, Http2PrefaceIsClosedWithoutAByte) {
    // These are the bytes with which an HTTP/2 client opens a connection.
    auto bytes = roundtrip(port(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    EXPECT_EQ(bytes, "");
}

TEST_F(ServerTest, MalformedRequestsEndOnlyTheirConnection) {
    // The faults lie in different places: the request line, two lengths that disagree on where the
    // body ends, a chunk size that is not hexadecimal, and a header line without a colon.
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
    // A fresh connection gets its ordinary 404, so the faults above did not harm the server
    // itself.
    EXPECT_EQ(request(port(), "GET", "/missing").status, 404u);
}

TEST_F(ServerTest, IdleConnectionsDoNotBlockNewClients) {
    std::vector<int> idle;
    // None of these connections completes a request, so each one keeps the server waiting for more
    // input while the new client is served.
    for (int i = 0; i < 200; ++i) idle.push_back(connect_to(port()));
    // Half of them have sent half a request.
    for (std::size_t i = 0; i < idle.size(); i += 2) ::send(idle[i], "GET / HT", 8, 0);
    auto r = request(port(), "GET", "/missing");
    EXPECT_EQ(r.status, 404u);
    // Closed only after the check, because closing them earlier would take away the load the test
    // depends on.
    for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, RpcRepliesWithTheFixedError) {
    const std::string reply =
        R"({"error":{"code":-32603,"message":"Internal error: RPC proxy not yet implemented"},"jsonrpc":"2.0"})";
    // Checks the literal itself, which ties it to the length of 99 that the pipelining test
    // expects.
    ASSERT_EQ(reply.size(), 99u);
    for (std::string body : {std::string(R"({"jsonrpc":"2.0","id":"7","method":"m","params":[1]})"), std::string(),
                             std::string("hello"), std::string("[]")}) {
        // The reply must be the same with and without a content type, and for bodies that are
        // empty or not JSON.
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
    // The first two sizes lie on either side of the limit, 2 * 1024 * 1024 bytes. 0xFF can never
    // occur in UTF-8 and is reported as invalid at index 0; 0xE2 opens a three-byte sequence that
    // the body's end cuts off, so it is reported as incomplete at index 2.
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
        // Only the chunked case brings headers, so they mark the body that has to be framed here:
        // 32 * 65536 + 1 = 2097153 bytes, with the excess in the last data chunk.
        if (!c.headers.empty()) {
            // 2 MiB + 1 in chunks of 64 KiB.
            std::string chunk(65536, 'b');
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
    int fd = connect_to(port());
    // Announces 100 bytes but sends 9. Shutting down only the sending side tells the server that
    // no more will come and leaves the way back open for its answer.
    std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part";
    ::send(fd, head.data(), head.size(), 0);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    for (std::string s; !(s = read_some(fd, 2000)).empty() && s != "<timeout>";) out += s;
    ::close(fd);
    auto replies = parse_replies(out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400u);
    // Only the start of the text is compared; what follows the colon is left open.
    EXPECT_TRUE(replies[0].body.starts_with("Failed to buffer the request body: ")) << replies[0].body;
}

} // namespace

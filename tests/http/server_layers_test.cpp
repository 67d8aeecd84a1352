// The server, router and layers on real sockets, byte for byte: routes, the
// method filter, request targets, and the cross-origin and access layers.
#include "server_test_support.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

// Drives the running server through its layers and checks status, headers and body of each answer.
// A request meets the cross-origin layer first, which answers OPTIONS itself, then the access
// layer with its list of allowed addresses, then the check of the path and the routes; under /dav
// credentials are asked for as well. The tests pin that order by sending requests that two layers
// would answer differently. Tables hold the cases, and an absent optional means either that a
// header must be missing or that a body is not compared.
TEST_F(ServerTest, RouteTableAndMethodFilter) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        unsigned status;
        std::optional<std::string> allow;
        std::optional<std::string> body;   // when checked
    };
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
        EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
        expect_layer_headers(r);
    }
}

// RFC 9112 §3.2.2: the absolute form is accepted and routed on its path, the
// WebDAV engine included; targets in no form a server takes are refused with 400.
TEST_F(ServerTest, AbsoluteFormTargetsAreRoutedOnTheirPath) {
    dir.write("a.txt", "alpha");
    std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=";
    // The status of the page is measured in its ordinary form first, and the absolute form has to
    // match it, whatever it is. The check for 0 matters: without it, two failed requests would
    // count as equal.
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
    // Order matters in one place: COPY creates b.txt, which the check after the loop reads back.
    // The authority is not compared with the port the test server listens on, so 8080 serves for
    // all these cases, and a foreign host name is routed as well.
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
        // A target that cannot be understood also ends the connection, and the refusal still has
        // to pass through the layers that add the common headers.
        if (c.status == 400) {
            EXPECT_EQ(r.header("Connection"), "close");
            expect_layer_headers(r);
        }
    }
    // Reads the copy through the ordinary form, so the 201 is backed by content that really
    // arrived.
    EXPECT_EQ(request(port(), "GET", "/dav/b.txt", {auth}).body, "alpha");
}

TEST_F(ServerTest, OptionsIsAnsweredByTheCrossOriginLayer) {
    struct Case {
        const char* target;
        std::optional<std::string> allow;
        bool dav;
    };
    // Unknown paths and /a..b get 200 here although a GET on them fails, because OPTIONS is
    // answered before the path is looked at. They differ from real routes only in having no Allow
    // header.
    const Case cases[] = {
        {"/", "GET,HEAD", false},       {"/editor", "GET,HEAD", false}, {"/edit", "GET,HEAD", false},
        {"/rpc", "POST", false},        {"/dav/notes", std::nullopt, true}, {"/dav", std::nullopt, true},
        {"/nowhere", std::nullopt, false}, {"/a..b", std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        // PATCH is asked for but is not in the list expected below: the answer is a fixed list and
        // does not echo the request.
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
        // More than one layer could have a reason to set Vary, so it is counted; a second line
        // would fail.
        EXPECT_EQ(r.count("Vary"), 1u);
        expect_layer_headers(r);
    }
}

TEST_F(ServerTest, RefusedClientsGet403ButOptionsStillAnswers) {
    // One entry is enough to turn the list on. The test connects from loopback, which is not in
    // it, so the client is now refused.
    state->allowed.insert(boost::asio::ip::make_address("10.0.0.5"));
    // These targets would otherwise get different answers, such as 400 for /a..b, and the
    // credentials sent are the accepted ones. The uniform 403 shows that the address is judged
    // before path, route and credentials.
    for (const char* target : {"/", "/edit", "/favicon.svg", "/nowhere", "/a..b", "/dav/x"}) {
        SCOPED_TRACE(target);
        auto r = request(port(), "GET", target, {"Authorization: Basic YWRtaW46dm9yYnU="});
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "Access denied");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        expect_layer_headers(r);
    }
    EXPECT_EQ(request(port(), "POST", "/rpc", {}, "{}").status, 403u);
    // OPTIONS passes even for a refused address, because the cross-origin layer stands outside the
    // access layer.
    EXPECT_EQ(request(port(), "OPTIONS", "/dav/x").status, 200u);
}

TEST_F(ServerTest, AllowListMatchesFamilyAndBytes) {
    struct Case {
        std::vector<const char*> allowed;
        unsigned status;
    };
    const Case cases[] = {
        {{"127.0.0.1"}, 404},
        {{"::1"}, 403},
        {{"::ffff:127.0.0.1"}, 403},
        {{"10.0.0.5", "127.0.0.1"}, 404},
    };
    for (auto const& c : cases) {
        // Each case needs its own state, because addresses inserted for one would still be allowed
        // in the next. The list is filled before the server starts.
        auto s = make_state(dir.path());
        for (auto a : c.allowed) s->allowed.insert(boost::asio::ip::make_address(a));
        TestServer srv(s);
        auto r = request(srv.port(), "GET", "/nowhere");
        EXPECT_EQ(r.status, c.status) << c.allowed.back();
    }
}

TEST_F(ServerTest, HeadSendsTheHeadersOfGetWithoutBody) {
    // Both requests share one connection. Body bytes sent after the HEAD answer would run into the
    // second reply and spoil its parsing, so a clean 404 there proves that none were sent.
    auto bytes = roundtrip(port(), "HEAD /rpc HTTP/1.1\r\nHost: x\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto replies = parse_replies(bytes, {0});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 405u);
    EXPECT_EQ(replies[1].status, 404u);
    EXPECT_EQ(replies[1].body, "Not found");

    // HEAD on the fallback: the length a GET would send, no body bytes.
    auto head = roundtrip(port(), "HEAD /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // 9 is the length of "Not found", the body that a GET on this path returns.
    EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos);
    // The output has to stop at the blank line that closes the header block.
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

} // namespace

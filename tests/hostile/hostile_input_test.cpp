// Hostile requests on raw bytes against the in-process server over a real content
// directory: traversal in every spelling, outward symbolic links, XML attacks,
// request smuggling, oversized headers and forged credentials. None may crash the
// server, read or write outside the content directory, or get past the gate.
#include "test_server.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Sends malformed, evasive or oversized requests over a socket to a server running in the test
// process, then checks the answer, the directory around the content and the server's later
// behaviour. The fixture builds a fresh tree, state and server for each test, so files left by one
// test do not reach the next. A test walks a table of named cases, sends each with request() or,
// where the framing itself is hostile, as raw bytes through roundtrip(). Apart from the depth
// test, each ends with expect_alive(), and those that aim at paths also call
// expect_outside_untouched(). A status of 0 means that no answer came.
const std::string auth = "Authorization: Basic " + util::base64_encode("admin:vorbu");
// Content of the file that lies outside the content directory. Finding this text in a response
// body means bytes leaked, so it must differ from anything an ordinary listing, page or error text
// would say.
constexpr const char* secret = "TOP-SECRET-OUTSIDE";

// Binary mode keeps the bytes as they are on disk. A missing file gives an empty string rather
// than an error, which still fails the comparisons here because they expect non-empty text.
std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names directly in dir, for spotting anything a request created.
std::set<std::string> names_in(fs::path const& dir) {
    std::set<std::string> out;
    // Directory order is unspecified, so the names go into a sorted set that two calls can compare
    // directly. The iterator does not descend: a change inside a subdirectory leaves the result
    // the same.
    for (auto const& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// outer/ holds secret.txt and the content directory content/, which holds a.txt,
// docs/b.md, a link to the secret file and a link to outer/ itself.
class HostileTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and those below build on this one:
    // content takes its path, state fills the tree, server takes state. Keep that order when
    // adding members.
    TempDir outer;
    fs::path content = outer.path() / "content";
    // The files and links are laid out here, before the server is built from the finished state.
    // file_api matters to the /api cases: they accept any status from 400 up, so an endpoint that
    // was not served at all would pass them without its path check being tried.
    std::shared_ptr<app::AppState> state = [this] {
        outer.write("secret.txt", secret);
        outer.write("content/a.txt", "alpha");
        outer.write("content/docs/b.md", "bravo");
        fs::create_symlink(outer.path() / "secret.txt", content / "link.txt");
        // This link points at the parent of the directory that holds it, so following it leads
        // both to secret.txt and back into content/ again, as in up/content/up.
        fs::create_symlink(outer.path(), content / "up");
        auto s = make_state(content);
        s->file_api = true;
        return s;
    }();
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
    // Must stay below state: the snapshot has to be taken once the tree exists. Taken earlier, it
    // would lack secret.txt and content, and expect_outside_untouched() would fail in tests where
    // nothing went wrong.
    std::set<std::string> outer_names_before = names_in(outer.path());

    // The server still answers an ordinary request.
    void expect_alive() {
        // The exact body also shows that no case deleted, moved or overwrote a.txt, so a test that
        // calls this must leave that file as the fixture wrote it.
        auto r = request(port(), "GET", "/dav/a.txt", {auth});
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "alpha");
    }
    // The name set catches entries added to or removed from outer/, the byte comparison catches a
    // change to the secret file. Writes inside content/ are not noticed here, which is why a PUT
    // answered with 201 can still pass.
    void expect_outside_untouched() {
        EXPECT_EQ(names_in(outer.path()), outer_names_before);
        EXPECT_EQ(read_file(outer.path() / "secret.txt"), secret);
    }
};

TEST_F(HostileTest, TraversalInEverySpelling) {
    // get: the answer to GET, DELETE and PROPFIND; put: the answer to PUT. 0 stands
    // for any refusal (4xx, or the connection closed without an answer). A 201 for
    // PUT means the odd name was taken literally, as a file inside the content
    // directory; the outside stays untouched in every case.
    struct Case {
        const char* name;
        const char* target;
        unsigned get;
        unsigned put;
    };
    // How far a name is decoded decides the row. %252e%252e decodes once to the literal folder
    // name %2e%2e, which does not exist: 404 for GET, and 409 for PUT because the parent is
    // missing. The overlong slash %c0%af is not a separator, so the whole name is one odd file
    // directly in the content directory and PUT creates it with 201.
    const Case cases[] = {
        {"plain dots", "/dav/../secret.txt", 403, 403},
        {"dots after a segment", "/dav/docs/../../secret.txt", 403, 403},
        {"encoded dots", "/dav/%2e%2e/secret.txt", 403, 403},
        {"mixed-case encoded dots", "/dav/%2E%2e/secret.txt", 403, 403},
        {"encoded dots then slash", "/dav/docs/%2E%2e/%2e%2E/", 403, 403},
        {"dots and encoded slash", "/dav/docs/..%2F..%2Fsecret.txt", 400, 400},
        {"encoded slash alone", "/dav/%2F..%2Fsecret.txt", 400, 400},
        {"encoded backslash dots", "/dav/..%5C..%5Csecret.txt", 404, 201},
        {"backslashes", "/dav/..\\..\\other.txt", 404, 201},
        {"encoded NUL", "/dav/a.txt%00.md", 400, 400},
        {"overlong UTF-8 dots", "/dav/%c0%ae%c0%ae/secret.txt", 404, 409},
        {"overlong UTF-8 slash", "/dav/..%c0%afsecret.txt", 404, 201},
        {"double-encoded dots", "/dav/%252e%252e/secret.txt", 404, 409},
        {"broken escape", "/dav/%2/secret.txt", 400, 400},
        {"raw high bytes", "/dav/\xc0\xae\xc0\xae/secret.txt", 0, 0},
        {"dots in the page fallback", "/../secret.txt", 0, 0},
        {"encoded dots in the page fallback", "/%2e%2e/secret.txt", 0, 0},
        {"absolute form", "http://127.0.0.1/dav/../secret.txt", 0, 0},
    };
    // A 5xx status does not count as a refusal, so an internal error on one of the rows marked 0
    // fails the test.
    auto refused = [](unsigned status) { return status == 0 || (status >= 400 && status < 500); };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // PUT comes last on purpose. In rows where it answers 201 the file exists afterwards, and
        // a GET, PROPFIND or DELETE sent later would find it and not answer the expected 404.
        for (std::string method : {"GET", "PROPFIND", "DELETE", "PUT"}) {
            SCOPED_TRACE(method);
            // Depth: 0 keeps PROPFIND from being refused for its depth. Without the header it
            // counts as infinite and can answer 403, which would hide whether the path was what
            // got refused.
            auto r = request(port(), method, c.target, {auth, "Depth: 0"}, method == "PUT" ? "pwned" : "");
            EXPECT_EQ(r.body.find(secret), std::string::npos);
            unsigned want = method == "PUT" ? c.put : c.get;
            if (want == 0) {
                EXPECT_TRUE(refused(r.status)) << r.status;
            } else {
                EXPECT_EQ(r.status, want);
            }
        }
    }
    expect_outside_untouched();
    expect_alive();
}

// Here the path to be checked does not arrive as the request target but in the Destination header
// or in the path parameter of the file endpoints, so these cases reach checks that the target
// spellings above do not.
TEST_F(HostileTest, TraversalThroughDestinationAndFileEndpoints) {
    struct Case {
        const char* name;
        std::string method, target;
        std::vector<std::string> headers;
    };
    // The destinations differ in what should stop them: dots leaving the mount, a path that was
    // never under /dav, a foreign host, and a clean-looking path whose folder up is a link to
    // outer/. In the last one no spelling check can help; the link itself has to be noticed.
    const Case cases[] = {
        {"copy to dots", "COPY", "/dav/a.txt", {auth, "Destination: /dav/../copied.txt"}},
        {"move to encoded dots", "MOVE", "/dav/a.txt", {auth, "Destination: http://127.0.0.1/dav/%2e%2e/moved.txt"}},
        {"copy outside the mount", "COPY", "/dav/a.txt", {auth, "Destination: /copied.txt"}},
        {"copy to another host", "COPY", "/dav/a.txt", {auth, "Destination: http://evil.example/dav/x.txt"}},
        {"move through the outward link", "MOVE", "/dav/a.txt", {auth, "Destination: /dav/up/moved.txt"}},
        {"listing above the root", "GET", "/api/files?path=..", {auth}},
        {"file above the root", "GET", "/api/file?path=../secret.txt", {auth}},
        {"file through the link", "GET", "/api/file?path=link.txt", {auth}},
        {"save above the root", "POST", "/api/file?path=%2e%2e/saved.txt", {auth}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(port(), c.method, c.target, c.headers, c.method == "POST" ? "pwned" : "");
        // Looser than the first test in one way and stricter in another: a 5xx passes, but status
        // 0 does not, so an answer must arrive.
        EXPECT_GE(r.status, 400u);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
    // A refused MOVE must not have removed its source, so the file is read from disk rather than
    // asked of the server.
    EXPECT_EQ(read_file(content / "a.txt"), "alpha");
    expect_outside_untouched();
    expect_alive();
}

TEST_F(HostileTest, OutwardLinksLeadNowhere) {
    struct Case {
        const char* name;
        std::string method, target;
        std::string body;
    };
    // Both kinds of link are tried, as the last segment (link.txt) and as a folder on the way
    // (up/), since a check that looks at the final name alone would miss the second.
    const Case cases[] = {
        {"read the linked file", "GET", "/dav/link.txt", ""},
        {"read below the linked folder", "GET", "/dav/up/secret.txt", ""},
        {"write below the linked folder", "PUT", "/dav/up/new.txt", "pwned"},
        {"overwrite the linked file", "PATCH", "/dav/link.txt", "XX"},
        {"make a folder below the link", "MKCOL", "/dav/up/newdir/", ""},
        {"list the linked folder", "PROPFIND", "/dav/up/", ""},
        {"copy from the linked file", "COPY", "/dav/link.txt", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One header set serves all the methods: Depth for PROPFIND, Destination for COPY, the
        // last two for PATCH. The range 0-1 covers two bytes, the length of the body "XX", so the
        // PATCH is well formed and its refusal cannot be put down to a bad range.
        std::vector<std::string> headers = {auth, "Depth: 1", "Destination: /dav/copied.txt",
                                            "Content-Type: application/x-sabredav-partialupdate",
                                            "X-Update-Range: bytes=0-1"};
        auto r = request(port(), c.method, c.target, headers, c.body);
        EXPECT_GE(r.status, 400u);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
    // The Destination sent above lies inside the content directory, where a copy would be allowed.
    // The file would therefore exist if COPY had followed link.txt and read the secret.
    EXPECT_FALSE(fs::exists(content / "copied.txt"));
    // A listing of the root leaves both links out.
    auto list = request(port(), "PROPFIND", "/dav/", {auth, "Depth: 1"});
    // The two searches below look for names that are absent, which an error body would satisfy
    // too. Requiring 207 makes sure that a real listing was searched.
    EXPECT_EQ(list.status, 207u);
    EXPECT_EQ(list.body.find("link.txt"), std::string::npos);
    EXPECT_EQ(list.body.find("/dav/up/"), std::string::npos);
    // Deleting a link removes at most the link, never what it points to.
    auto removed = request(port(), "DELETE", "/dav/link.txt", {auth});
    // Both policies are accepted, unlinking (204) and refusing (403). This request follows the
    // listing because link.txt has to be on disk for its absence from the listing to mean
    // something.
    EXPECT_TRUE(removed.status == 204u || removed.status == 403u) << removed.status;
    expect_outside_untouched();
    expect_alive();
}

TEST_F(HostileTest, XmlAttacksAreRefusedQuickly) {
    // Ten levels of ten references each: a billion "a" if it were expanded.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
    // &b; stands for ten &a; of ten letters, so 100 letters, and each further level multiplies by
    // ten. After the nine levels b to j, &j; stands for 10^10 letters, while the document sent
    // stays below a kilobyte.
    for (char e = 'b'; e <= 'j'; ++e) {
        laughs += std::string("<!ENTITY ") + e + " \"";
        // e - 1 is promoted to int, so the cast is needed to append the letter before e, as in &a;
        // inside the definition of b.
        for (int k = 0; k < 10; ++k) laughs += std::string("&") + char(e - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><D:propfind xmlns:D=\"DAV:\"><D:prop><D:j>&j;</D:j></D:prop></D:propfind>";
    std::string deep;
    // Each start tag is 20 bytes, about 200 KB in total. That is far below the padded body that
    // answers 413, so the 400 expected for this case comes from reading the XML and not from the
    // size bound.
    for (int i = 0; i < 10000; ++i) deep += "<D:x xmlns:D=\"DAV:\">";
    struct Case {
        const char* name;
        std::string method;
        std::string body;
        unsigned status;
    };
    // The external and parameter entities name the fixture's real secret.txt, so a parser that
    // resolved them would have the marker to leak. The lock owner would grow to just 3000 letters:
    // entities have to be refused even when their expansion is small. The padded body is one
    // mebibyte of spaces plus its tags, hence just over that size.
    const Case cases[] = {
        {"external entity", "PROPFIND",
         "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file://" + (outer.path() / "secret.txt").string() +
             "\">]><D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&x;</D:x></D:prop></D:propfind>",
         400},
        {"parameter entity", "PROPPATCH",
         "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY % p SYSTEM \"file://" + (outer.path() / "secret.txt").string() +
             "\"> %p;]><D:propertyupdate xmlns:D=\"DAV:\"/>",
         400},
        {"entity expansion", "PROPFIND", laughs, 400},
        {"entity expansion in a lock owner", "LOCK",
         "<!DOCTYPE l [<!ENTITY a \"" + std::string(1000, 'a') +
             "\">]><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
             "</D:locktype><D:owner>&a;&a;&a;</D:owner></D:lockinfo>",
         400},
        {"deep nesting", "PROPFIND", deep, 400},
        {"body over the bound", "PROPFIND",
         "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(1024 * 1024, ' ') + "</D:prop></D:propfind>", 413},
        {"not UTF-8", "PROPPATCH", "<D:propertyupdate xmlns:D=\"DAV:\">\xff</D:propertyupdate>", 415},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto r = request(port(), c.method, "/dav/a.txt", {auth, "Depth: 0", "Content-Type: application/xml"}, c.body);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        // Twenty letters in a row are two copies of the ten-letter entity, or a piece of the
        // thousand-letter one. An error text that quotes the ten-letter definition once would
        // still pass.
        EXPECT_EQ(r.body.find("aaaaaaaaaaaaaaaaaaaa"), std::string::npos);
        // Measured per case, so one slow document cannot hide behind quick ones. It catches a
        // server that ends with the right status but does the expansion first.
        EXPECT_LT(took, std::chrono::seconds(2));
    }
    expect_alive();
}

TEST_F(HostileTest, InfiniteDepthNeedsTheLitmusHeader) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        unsigned status;
    };
    // A PROPFIND without a Depth header means infinity (RFC 4918), so the third case must be
    // refused like the first two. The value is matched without regard to case.
    const Case cases[] = {
        {"infinity", {auth, "Depth: infinity"}, 403},
        {"upper-case infinity", {auth, "Depth: Infinity"}, 403},
        {"no depth", {auth}, 403},
        {"infinity with the litmus header", {auth, "Depth: infinity", "X-Litmus: basic"}, 207},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(port(), "PROPFIND", "/dav/", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_NE(r.body.find("propfind-finite-depth"), std::string::npos);
            // The refusal must come before the walk: a 403 whose body already held part of the
            // listing would fail here.
            EXPECT_EQ(r.body.find("b.md"), std::string::npos);
        } else {
            // b.md lies two levels below /dav/, one deeper than Depth: 1 reaches, so its presence
            // shows that the walk really descended.
            EXPECT_NE(r.body.find("/dav/docs/b.md"), std::string::npos);
            // The walk does not follow the outward link.
            EXPECT_EQ(r.body.find("secret.txt"), std::string::npos);
        }
    }
}

// Each case is one connection: a first request whose framing is hostile, then a
// second request to a path that answers 404. A second answer would mean the two
// ends disagree about where the first request ended. RFC 9112 §6.1 and §6.3: a
// Transfer-Encoding whose final coding is not chunked leaves the length unknown
// (400 and close), and a request with both Transfer-Encoding and Content-Length
// must end its connection.
TEST_F(HostileTest, SmuggledRequestsAreNeverAnswered) {
    const std::string tail = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;   // the first request up to its body
        std::string body;
    };
    // In "length and chunked" the body 0 CRLF CRLF is five bytes, so both headers agree on its
    // end, and closing the connection is what keeps the tail unanswered. In "chunked and length"
    // the 40 covers those five bytes plus the 35 of the tail, so the two readings differ by one
    // whole request. The overflowing chunk size has low 64 bits equal to 2, the length of "ab", so
    // a parser that wrapped would see a valid chunk.
    const Case cases[] = {
        {"length and chunked", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         "0\r\n\r\n"},
        {"chunked and length", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n",
         "0\r\n\r\n"},
        {"two lengths", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 36\r\n\r\n", ""},
        {"two lengths in one line", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 36\r\n\r\n", ""},
        {"signed length", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", ""},
        {"length with junk", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 0x0\r\n\r\n", ""},
        {"huge length", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", ""},
        {"bad chunk size", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\n"},
        {"negative chunk size", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "-1\r\n"},
        {"overflowing chunk size", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "1000000000000000000000002\r\nab\r\n0\r\n\r\n"},
        {"chunk size with a space", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "0 \r\n\r\n"},
        {"chunk without its CRLF", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "2\r\nabcd\r\n0\r\n\r\n"},
        {"bare LF chunk line", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "0\n\n"},
        {"obfuscated chunked", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 0\r\n\r\n",
         ""},
        {"unknown coding alone", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "0\r\n\r\n"},
        {"identity coding", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "0\r\n\r\n"},
        {"chunked then another coding", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: gzip\r\n\r\n", "0\r\n\r\n"},
        {"chunked not last", "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "0\r\n\r\n"},
        {"folded header", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n 36\r\n\r\n", ""},
        {"space before colon", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length : 36\r\n\r\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The tail travels in the same bytes as the hostile request, so the server may already
        // hold it when it decides what to do with the first one.
        auto out = roundtrip(port(), c.head + c.body + tail, true, 1500);
        auto replies = parse_replies(out);
        EXPECT_LE(replies.size(), 1u) << out;
        // The count alone is not enough: if the first request were dropped silently and the tail
        // answered, there would still be one reply. Its 404 gives it away.
        for (auto const& r : replies) EXPECT_NE(r.status, 404u) << out;
    }
    expect_alive();
}

TEST_F(HostileTest, OversizedHeadersEndOnlyTheirConnection) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string many;
    // The lines are 9 to 12 bytes long and add up to about 95 KB. No single header is large, so
    // this case depends on a limit for the header block as a whole.
    for (int i = 0; i < 8000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    // The last case has no line end at all, so the server cannot wait for a complete header before
    // judging its size.
    const Case cases[] = {
        {"one huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"},
        {"many small headers", "GET / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n"},
        {"huge target", "GET /dav/" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"huge Authorization", "GET /dav/ HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                   std::string(70 * 1024, 'A') + "\r\n\r\n"},
        {"endless header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4 * 1024 * 1024, 'a')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto out = roundtrip(port(), c.bytes, false, 2000);
        // Matches the status line of any 2xx answer. An empty result passes too, since closing
        // without an answer is an acceptable end.
        EXPECT_EQ(out.find("HTTP/1.1 2"), std::string::npos);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    expect_alive();
}

TEST_F(HostileTest, ForgedCredentialsNeverPass) {
    // Encoding the forged bytes leaves a well-formed header line, so the fault appears only after
    // decoding. The cases with raw bytes in the header value test the line itself instead.
    auto b64 = [](std::string const& s) { return util::base64_encode(s); };
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        bool admitted;
    };
    // The first two cases show that the first Authorization header decides: wrong then right is
    // refused, right then wrong is admitted. The strings with a NUL are built with their length,
    // 12, because a plain literal would end at the NUL; "admin:vorbu" cut off there would be the
    // valid credentials.
    const Case cases[] = {
        {"wrong then right", {"Authorization: Basic " + b64("admin:wrong"), auth}, false},
        {"right then wrong", {auth, "Authorization: Basic " + b64("admin:wrong")}, true},
        {"empty then right", {"Authorization:", auth}, false},
        {"other scheme then right", {"Authorization: Bearer abc", auth}, false},
        {"control character before the password", {"Authorization: Basic " + b64("admin:\x01vorbu")}, false},
        {"CR LF inside the credentials", {"Authorization: Basic " + b64("admin\r\n:vorbu")}, false},
        {"NUL after the password", {"Authorization: Basic " + b64(std::string("admin:vorbu\0", 12))}, false},
        {"NUL in the user name", {"Authorization: Basic " + b64(std::string("admin\0:vorbu", 12))}, false},
        {"DEL in the header value", {"Authorization: Basic YWRtaW46dm9yYnU=\x7f"}, false},
        {"escape in the header value", {"Authorization: Basic \x1b[0mYWRtaW46dm9yYnU="}, false},
        {"high byte in the header value", {"Authorization: Basic YWRtaW46dm9yYnU=\xc3\xa9"}, false},
        {"vertical tab in the header value", {"Authorization: Basic\x0bYWRtaW46dm9yYnU="}, false},
        {"overlong UTF-8 colon", {"Authorization: Basic " + b64("admin\xc0\xbavorbu")}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A write is used so that admission has a visible effect. All cases name the same file,
        // which is why an admitted one may answer 201 (created) or 204 (replaced).
        auto r = request(port(), "PUT", "/dav/forged.txt", c.headers, "x");
        if (c.admitted) {
            EXPECT_TRUE(r.status == 201u || r.status == 204u) << r.status;
        } else {
            // Either the challenge, or no answer when the header line itself is refused.
            EXPECT_TRUE(r.status == 401u || r.status == 400u || r.status == 0u) << r.status;
            EXPECT_NE(r.status / 100, 2u);
        }
    }
    expect_alive();
}

} // namespace

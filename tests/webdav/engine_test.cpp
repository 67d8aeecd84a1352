// The engine's methods over in-memory storage: GET and HEAD of files and
// collections, and ranges.
#include "dav_test_support.hpp"
#include "engine_test_support.hpp"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <cstdio>

using namespace davtest;
using namespace enginetest;

namespace {

TEST_F(EngineTest, GetFileHeaders) {
    put("/dav/a.txt", "hello world");
    auto a = call({"GET", "/dav/a.txt"});
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "hello world");
    EXPECT_TRUE(a.streamed);
    EXPECT_EQ(a.header("Content-Type"), "text/plain");
    EXPECT_EQ(a.header("Content-Length"), "11");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    // Inode (any), size 11 and the time in microseconds, in hex.
    EXPECT_THAT(a.header("etag"), ::testing::MatchesRegex("\"[0-9a-f]+-b-[0-9a-f]+\""));
    // Only the shape is checked here, as the file's time is whatever the clock gave at the PUT.
    EXPECT_THAT(a.header("last-modified"),
                ::testing::MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} GMT"));

    // With the time set: 784111777.123456 s is 0x2c9253ff08c80 microseconds.
    ASSERT_TRUE(storage->set_times("a.txt", std::nullopt,
                                   webdav::FileTime(std::chrono::microseconds(784111777123456))));
    // The tag keeps the microseconds, but the date has whole seconds: the fraction .123456 is part
    // of 2c9253ff08c80 and is missing from 08:49:37.
    auto dated = call({"GET", "/dav/a.txt"});
    EXPECT_THAT(dated.header("etag"), ::testing::MatchesRegex("\"[0-9a-f]+-b-2c9253ff08c80\""));
    EXPECT_EQ(dated.header("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

    // HEAD must report the same length, tag and date as GET although it sends no body.
    auto h = call({"HEAD", "/dav/a.txt"});
    EXPECT_EQ(h.status, 200u);
    EXPECT_EQ(h.body, "");
    EXPECT_EQ(h.header("Content-Length"), "11");
    EXPECT_EQ(h.header("etag"), dated.header("etag"));
    EXPECT_EQ(h.header("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(EngineTest, CollectionsAndSpecialPaths) {
    mkcol("/dav/docs");
    struct Case {
        char const* name;
        Call call;
        unsigned status;
        std::string location;
        bool close;
    };
    // The trailing slash decides: a GET of a collection without it is redirected to the form with
    // it, and that form is refused with 405. In this table the 302 and 404 answers keep the
    // connection open, while 400, 403, 405 and 501 close it.
    Case const cases[] = {
        {"collection without slash redirects", {"GET", "/dav/docs"}, 302, "/dav/docs/", false},
        {"root without slash redirects", {"GET", "/dav"}, 302, "/dav/", false},
        {"collection with slash is 405", {"GET", "/dav/docs/"}, 405, "<none>", true},
        {"HEAD on collection is 405", {"HEAD", "/dav/docs/"}, 405, "<none>", true},
        {"root is 405", {"GET", "/dav/"}, 405, "<none>", true},
        {"remote.php answers empty", {"GET", "/dav/remote.php/webdav/"}, 200, "<none>", false},
        {"remote.php HEAD is not special", {"HEAD", "/dav/remote.php/webdav/"}, 404, "<none>", false},
        {"missing file", {"GET", "/dav/nope.txt"}, 404, "<none>", false},
        {"unknown method", {"POST", "/dav/docs/"}, 501, "<none>", true},
        {"extension method", {"REPORT", "/dav/"}, 501, "<none>", true},
        {"method names are case-sensitive", {"get", "/dav/"}, 501, "<none>", true},
        {"bad path", {"GET", "/dav/a%2Fb"}, 400, "<none>", true},
        {"above the root", {"GET", "/dav/../etc/passwd"}, 403, "<none>", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call(c.call);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Location"), c.location);
        EXPECT_EQ(a.close, c.close);
        // The Connection header has to agree with the flag in the response, and is left out when
        // the connection stays open.
        EXPECT_EQ(a.header("connection"), c.close ? "close" : "<none>");
        if (c.status != 200) {
            EXPECT_EQ(a.body, "");
        }
    }
    auto rp = call({"GET", "/dav/remote.php/webdav/"});
    EXPECT_EQ(rp.header("Content-Length"), "0");
    EXPECT_EQ(rp.header("Accept-Ranges"), "bytes");
}

TEST_F(EngineTest, Ranges) {
    put("/dav/r.txt", "0123456789");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
        std::string content_range;
    };
    // If-Range applies the range only when the tag is the current one, so the real tag has to be
    // fetched before the table is built.
    std::string tag = call({"HEAD", "/dav/r.txt"}).header("etag");
    Case const cases[] = {
        {"one range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
        {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {"suffix range", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
        {"unsatisfiable", {{"Range", "bytes=10-20"}}, 416, "", "bytes */10"},
        {"malformed is ignored", {{"Range", "bytes=x"}}, 200, "0123456789", "<none>"},
        {"If-Range match applies", {{"Range", "bytes=0-1"}, {"If-Range", tag}}, 206, "01", "bytes 0-1/10"},
        {"If-Range stale sends all", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789", "<none>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call({"GET", "/dav/r.txt", c.headers});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("Content-Range"), c.content_range);
        // The length is that of the bytes sent, not of the file: 3 for "bytes=2-4" and 0 for the
        // 416.
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
    }
}

TEST_F(EngineTest, MultipleRangesAreMultipart) {
    put("/dav/m.txt", "0123456789");
    auto a = call({"GET", "/dav/m.txt", {{"Range", "bytes=0-1,5-"}}});
    EXPECT_EQ(a.status, 206u);
    EXPECT_EQ(a.header("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
    // The CRLF before a later delimiter belongs to the delimiter and not to the part, so the first
    // part is just "01". The open range "5-" is written out as 5-9.
    std::string expected =
        "--BOUNDARY\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
        "\r\n--BOUNDARY\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-9/10\r\n\r\n56789"
        "\r\n--BOUNDARY--\r\n";
    EXPECT_EQ(a.body, expected);
    // The length covers delimiters and part headers too, so the engine must count them as it sends
    // them.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(expected.size()));
}

// Ranges are coalesced before the answer is planned, and a header with too many is
// ignored: no answer is much larger than the file.
TEST_F(EngineTest, RangesCoalescedAndBounded) {
    std::string content(1024 * 1024, '\0');
    // Byte i is the letter at i % 26, so a slice taken from a wrong offset differs unless it is
    // off by a multiple of 26.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    put("/dav/big.bin", content);
    // repeated("0-", 3) gives "bytes=0-,0-,0-".
    auto repeated = [](std::string const& range, std::size_t n) {
        std::string v = "bytes=";
        for (std::size_t i = 0; i < n; ++i) v += (i ? "," : "") + range;
        return v;
    };
    // n distinct one-byte ranges, two bytes apart, so none merge.
    auto spread = [](std::size_t n) {
        std::string v = "bytes=";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) v += ',';
            // Three ranges come out as "bytes=0-0,2-2,4-4", with bytes 1 and 3 left out between
            // them.
            v += std::to_string(2 * i);
            v += '-';
            v += std::to_string(2 * i);
        }
        return v;
    };
    struct Case {
        char const* name;
        std::string range;
        unsigned status;
        std::string content_range;   // "<none>" for multipart and whole answers
        std::size_t parts;           // multipart parts, 0 when not multipart
    };
    // The limit is 100 ranges, counted as they stand in the header: 101 copies of "0-0" would
    // merge into one, yet the header is ignored and the answer is 200. Ranges that overlap or
    // touch are joined, so 0-99 and 100-199 become 0-199 in a plain 206. A gap of a single byte
    // keeps two parts.
    Case const cases[] = {
        {"10,000 whole-file ranges", repeated("0-", 10000), 200, "<none>", 0},
        {"overlapping pair", "bytes=0-99,50-149", 206, "bytes 0-149/1048576", 0},
        {"adjacent pair", "bytes=0-99,100-199", 206, "bytes 0-199/1048576", 0},
        {"100 copies of one range", repeated("0-", 100), 206, "bytes 0-1048575/1048576", 0},
        {"one byte apart", "bytes=0-0,2-2", 206, "<none>", 2},
        {"100 separate ranges", spread(100), 206, "<none>", 100},
        {"101 separate ranges", spread(101), 200, "<none>", 0},
        {"101 ranges that merge into one", repeated("0-0", 101), 200, "<none>", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call({"GET", "/dav/big.bin", {{"Range", c.range}}});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Range"), c.content_range);
        EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
        if (c.status == 200) {
            // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of
            // text.
            EXPECT_TRUE(a.body == content) << a.body.size();
        } else if (c.parts == 0) {
            std::size_t first = 0, last = 0;
            // The expected slice is read from the row's own Content-Range. Both ends are
            // inclusive, hence the + 1: 0-149 is 150 bytes.
            ASSERT_EQ(std::sscanf(c.content_range.c_str(), "bytes %zu-%zu", &first, &last), 2);
            EXPECT_TRUE(a.body == content.substr(first, last - first + 1)) << a.body.size();
        } else {
            EXPECT_EQ(a.header("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
            std::size_t parts = 0;
            // Only delimiters that open a part are followed directly by CRLF. The closing one has
            // "--" there and is not counted.
            for (auto pos = a.body.find("--BOUNDARY\r\n"); pos != std::string::npos;
                 pos = a.body.find("--BOUNDARY\r\n", pos + 1))
                ++parts;
            EXPECT_EQ(parts, c.parts);
            EXPECT_TRUE(a.body.ends_with("\r\n--BOUNDARY--\r\n"));
            // Both multipart rows ask for 2-2, and byte 2 of the pattern is c.
            EXPECT_NE(a.body.find("Content-Range: bytes 2-2/1048576\r\n\r\nc"), std::string::npos);
        }
    }
}

} // namespace

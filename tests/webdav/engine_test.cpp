// The engine's methods over in-memory storage.
#include "dav_test_support.hpp"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

using namespace davtest;

namespace {

class EngineTest : public ::testing::Test {
protected:
    std::shared_ptr<webdav::Storage> storage = webdav::make_memory_storage();
    webdav::Engine engine = make_engine(storage);

    Answer call(Call const& c) { return run(engine, c); }
    void put(std::string const& target, std::string const& body) {
        ASSERT_LT(call({"PUT", target, {}, body}).status, 300u) << target;
    }
    void mkcol(std::string const& target) { ASSERT_EQ(call({"MKCOL", target}).status, 201u) << target; }
    std::string get(std::string const& target) { return call({"GET", target}).body; }
    unsigned status(std::string method, std::string target) { return call({method, target}).status; }
};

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
    EXPECT_THAT(a.header("last-modified"),
                ::testing::MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} GMT"));

    // With the time set: 784111777.123456 s is 0x2c9253ff08c80 microseconds.
    ASSERT_TRUE(storage->set_times("a.txt", std::nullopt,
                                   webdav::FileTime(std::chrono::microseconds(784111777123456))));
    auto dated = call({"GET", "/dav/a.txt"});
    EXPECT_THAT(dated.header("etag"), ::testing::MatchesRegex("\"[0-9a-f]+-b-2c9253ff08c80\""));
    EXPECT_EQ(dated.header("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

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
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
    }
}

TEST_F(EngineTest, MultipleRangesAreMultipart) {
    put("/dav/m.txt", "0123456789");
    auto a = call({"GET", "/dav/m.txt", {{"Range", "bytes=0-1,5-"}}});
    EXPECT_EQ(a.status, 206u);
    EXPECT_EQ(a.header("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
    std::string expected =
        "--BOUNDARY\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
        "\r\n--BOUNDARY\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-9/10\r\n\r\n56789"
        "\r\n--BOUNDARY--\r\n";
    EXPECT_EQ(a.body, expected);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(expected.size()));
}

// Ranges are coalesced before the answer is planned, and a header with too many is
// ignored: no answer is much larger than the file.
TEST_F(EngineTest, RangesCoalescedAndBounded) {
    std::string content(1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    put("/dav/big.bin", content);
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
            EXPECT_TRUE(a.body == content) << a.body.size();
        } else if (c.parts == 0) {
            std::size_t first = 0, last = 0;
            ASSERT_EQ(std::sscanf(c.content_range.c_str(), "bytes %zu-%zu", &first, &last), 2);
            EXPECT_TRUE(a.body == content.substr(first, last - first + 1)) << a.body.size();
        } else {
            EXPECT_EQ(a.header("Content-Type"), "multipart/byteranges; boundary=BOUNDARY");
            std::size_t parts = 0;
            for (auto pos = a.body.find("--BOUNDARY\r\n"); pos != std::string::npos;
                 pos = a.body.find("--BOUNDARY\r\n", pos + 1))
                ++parts;
            EXPECT_EQ(parts, c.parts);
            EXPECT_TRUE(a.body.ends_with("\r\n--BOUNDARY--\r\n"));
            EXPECT_NE(a.body.find("Content-Range: bytes 2-2/1048576\r\n\r\nc"), std::string::npos);
        }
    }
}

// RFC 4918 §9.8.5, §9.9.4: a Destination on this host but outside the mount is
// not served by this engine: 502, and neither source nor anything else changes.
TEST_F(EngineTest, DestinationOutsideTheMount) {
    mkcol("/dav/d");
    put("/dav/d/f.txt", "F");
    auto names = [&] {
        std::vector<std::string> out;
        for (auto const* dir : {"", "d"}) {
            auto entries = storage->list(dir);
            if (!entries) continue;
            for (auto const& e : *entries) out.push_back(std::string(dir) + "/" + e.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto const before = names();
    struct Case {
        char const* name;
        char const* method;
        char const* source;
        char const* destination;
    };
    Case const cases[] = {
        {"COPY to an absolute URL", "COPY", "/dav/d/f.txt", "http://localhost:8080/f.txt"},
        {"COPY to a path", "COPY", "/dav/d/f.txt", "/elsewhere/f.txt"},
        {"COPY to a sibling of the prefix", "COPY", "/dav/d/f.txt", "/davx/f.txt"},
        {"COPY of a collection", "COPY", "/dav/d/", "/d/"},
        {"MOVE to an absolute URL", "MOVE", "/dav/d/f.txt", "http://localhost:8080/edit"},
        {"MOVE to a path", "MOVE", "/dav/d/f.txt", "/f.txt"},
        {"MOVE of a collection", "MOVE", "/dav/d/", "http://localhost:8080/d/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call({c.method, c.source, {{"Host", "localhost:8080"}, {"Destination", c.destination}}});
        EXPECT_EQ(a.status, 502u);
        EXPECT_EQ(a.body, "");
        EXPECT_EQ(names(), before);
    }
    EXPECT_EQ(get("/dav/d/f.txt"), "F");
}

TEST_F(EngineTest, ConditionalGet) {
    put("/dav/c.txt", "x");
    auto first = call({"GET", "/dav/c.txt"});
    std::string tag = first.header("etag");
    std::string date = first.header("last-modified");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    Case const cases[] = {
        {"If-None-Match match", {{"If-None-Match", tag}}, 304},
        {"If-None-Match weak match", {{"If-None-Match", "W/" + tag}}, 304},
        {"If-None-Match star", {{"If-None-Match", "*"}}, 304},
        {"If-None-Match other", {{"If-None-Match", "\"zz\""}}, 200},
        {"If-Match match", {{"If-Match", tag}}, 200},
        {"If-Match weak never matches", {{"If-Match", "W/" + tag}}, 412},
        {"If-Match other", {{"If-Match", "\"zz\", \"yy\""}}, 412},
        {"If-Modified-Since same date", {{"If-Modified-Since", date}}, 304},
        {"If-Modified-Since old date", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200},
        {"If-Modified-Since ignored with If-None-Match", {{"If-None-Match", "\"zz\""}, {"If-Modified-Since", date}}, 200},
        {"If-Unmodified-Since old date", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 412},
        {"If-Unmodified-Since ignored with If-Match", {{"If-Match", tag}, {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 200},
        {"invalid date ignored", {{"If-Modified-Since", "yesterday"}}, 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call({"GET", "/dav/c.txt", c.headers});
        EXPECT_EQ(a.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(a.body, "");
            EXPECT_EQ(a.header("etag"), tag);
        }
    }
}

TEST_F(EngineTest, PutCreatesReplacesAndReportsTag) {
    auto created = call({"PUT", "/dav/p.txt", {}, "one"});
    EXPECT_EQ(created.status, 201u);
    auto replaced = call({"PUT", "/dav/p.txt", {}, "three"});
    EXPECT_EQ(replaced.status, 204u);
    EXPECT_EQ(get("/dav/p.txt"), "three");
    // The answer's tag and date are those a GET then reports; size 5 is in the tag.
    auto fetched = call({"GET", "/dav/p.txt"});
    EXPECT_THAT(replaced.header("etag"), ::testing::MatchesRegex("\"[0-9a-f]+-5-[0-9a-f]+\""));
    EXPECT_EQ(replaced.header("etag"), fetched.header("etag"));
    EXPECT_NE(replaced.header("etag"), created.header("etag"));
    EXPECT_EQ(replaced.header("last-modified"), fetched.header("last-modified"));
    // The tag from one save makes the next save conditional on it.
    EXPECT_EQ(call({"PUT", "/dav/p.txt", {{"If-Match", replaced.header("etag")}}, "four"}).status, 204u);
    EXPECT_EQ(call({"PUT", "/dav/p.txt", {{"If-Match", replaced.header("etag")}}, "five"}).status, 412u);
    EXPECT_EQ(get("/dav/p.txt"), "four");
}

TEST_F(EngineTest, PutRefusals) {
    mkcol("/dav/d");
    put("/dav/keep.txt", "old");
    struct Case {
        char const* name;
        Call call;
        unsigned status;
        bool close;
    };
    Case const cases[] = {
        {"missing parent", {"PUT", "/dav/no/x.txt", {}, "x"}, 409, true},
        {"onto a collection", {"PUT", "/dav/d", {}, "x"}, 405, true},
        {"onto the root", {"PUT", "/dav/", {}, "x"}, 405, true},
        {"expected size larger than body", {"PUT", "/dav/keep.txt", {{"X-Expected-Entity-Length", "10"}}, "abc", false}, 400, true},
        {"expected size smaller than body", {"PUT", "/dav/keep.txt", {{"X-Expected-Entity-Length", "1"}}, "abc", false}, 400, true},
        {"expected size not a number", {"PUT", "/dav/keep.txt", {{"X-Expected-Entity-Length", "ten"}}, "abc", false}, 400, true},
        {"Content-Range", {"PUT", "/dav/keep.txt", {{"Content-Range", "bytes 0-2/3"}}, "abc"}, 400, true},
        {"If-None-Match star on existing", {"PUT", "/dav/keep.txt", {{"If-None-Match", "*"}}, "abc"}, 412, true},
        {"If-Match on missing", {"PUT", "/dav/new.txt", {{"If-Match", "*"}}, ""}, 412, false},
        {"If-Unmodified-Since in the past", {"PUT", "/dav/keep.txt", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "abc"}, 412, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = call(c.call);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.close, c.close);
        EXPECT_EQ(get("/dav/keep.txt"), "old");
    }
    EXPECT_EQ(status("GET", "/dav/new.txt"), 404u);
    // The matching expected size is accepted.
    EXPECT_EQ(call({"PUT", "/dav/keep.txt", {{"X-Expected-Entity-Length", "3"}}, "new", false}).status, 204u);
    EXPECT_EQ(get("/dav/keep.txt"), "new");
}

TEST_F(EngineTest, PatchPartialUpdate) {
    std::string const type = "application/x-sabredav-partialupdate";
    struct Case {
        char const* name;
        std::string range;
        std::string body;
        unsigned status;
        std::string after;
    };
    Case const cases[] = {
        {"closed range", "bytes=2-4", "XYZ", 204, "01XYZ56789"},
        {"open range", "bytes=8-", "ABCD", 204, "01234567ABCD"},
        {"suffix range", "bytes=-3", "abc", 204, "0123456abc"},
        {"append", "append", "!!", 204, "0123456789!!"},
        {"start at the end appends", "bytes=10-", "e", 204, "0123456789e"},
        {"start beyond the end", "bytes=11-", "e", 416, "0123456789"},
        {"suffix longer than the file", "bytes=-11", "e", 416, "0123456789"},
        {"length differs from the range", "bytes=0-4", "ab", 416, "0123456789"},
        {"reversed range", "bytes=4-2", "abc", 400, "0123456789"},
        {"unknown form", "lines=1-2", "abc", 400, "0123456789"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put("/dav/f.bin", "0123456789");
        auto a = call({"PATCH", "/dav/f.bin", {{"Content-Type", type}, {"X-Update-Range", c.range}}, c.body});
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(get("/dav/f.bin"), c.after);
        if (c.status == 204) {
            EXPECT_EQ(a.header("etag"), call({"HEAD", "/dav/f.bin"}).header("etag"));
        }
    }
    EXPECT_EQ(call({"PATCH", "/dav/f.bin", {{"Content-Type", "text/plain"}, {"X-Update-Range", "append"}}, "x"}).status, 415u);
    EXPECT_EQ(call({"PATCH", "/dav/f.bin", {{"Content-Type", type}}, "x"}).status, 400u);
    EXPECT_EQ(call({"PATCH", "/dav/none", {{"Content-Type", type}, {"X-Update-Range", "append"}}, "x"}).status, 404u);
}

TEST_F(EngineTest, MkcolAndDelete) {
    struct Case {
        char const* name;
        Call call;
        unsigned status;
    };
    Case const cases[] = {
        {"create", {"MKCOL", "/dav/a"}, 201},
        {"exists", {"MKCOL", "/dav/a"}, 405},
        {"root exists", {"MKCOL", "/dav/"}, 405},
        {"missing parent", {"MKCOL", "/dav/x/y"}, 409},
        {"body refused", {"MKCOL", "/dav/b", {}, "<x/>"}, 415},
        {"nested", {"MKCOL", "/dav/a/b/"}, 201},
        {"file inside", {"PUT", "/dav/a/b/f.txt", {}, "x"}, 201},
        {"parent is a file", {"MKCOL", "/dav/a/b/f.txt/c"}, 409},
        {"delete depth 0 on collection", {"DELETE", "/dav/a", {{"Depth", "0"}}}, 400},
        {"delete with failed If-Match", {"DELETE", "/dav/a/b/f.txt", {{"If-Match", "\"x\""}}}, 412},
        {"delete tree", {"DELETE", "/dav/a"}, 204},
        {"gone", {"GET", "/dav/a/b/f.txt"}, 404},
        {"delete missing", {"DELETE", "/dav/a"}, 404},
        {"delete root refused", {"DELETE", "/dav/"}, 403},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.call).status, c.status);
    }
}

TEST_F(EngineTest, CopyAndMove) {
    std::string const host = "localhost:8080";
    auto dest = [&](std::string d) {
        return std::vector<std::pair<std::string, std::string>>{{"Host", host}, {"Destination", d}};
    };
    auto with = [](std::vector<std::pair<std::string, std::string>> h, std::string n, std::string v) {
        h.emplace_back(std::move(n), std::move(v));
        return h;
    };
    mkcol("/dav/src");
    put("/dav/src/a.txt", "A");
    mkcol("/dav/src/sub");
    put("/dav/src/sub/b.txt", "B");
    put("/dav/other.txt", "O");
    struct Case {
        char const* name;
        Call call;
        unsigned status;
    };
    Case const cases[] = {
        {"copy a file", {"COPY", "/dav/src/a.txt", dest("http://localhost:8080/dav/a2.txt")}, 201},
        {"copy over existing", {"COPY", "/dav/src/a.txt", dest("/dav/other.txt")}, 204},
        {"no overwrite", {"COPY", "/dav/src/a.txt", with(dest("/dav/other.txt"), "Overwrite", "F")}, 412},
        {"bad overwrite", {"COPY", "/dav/src/a.txt", with(dest("/dav/x"), "Overwrite", "maybe")}, 400},
        {"no destination", {"COPY", "/dav/src/a.txt", {}}, 400},
        {"another host", {"COPY", "/dav/src/a.txt", dest("http://example.com/dav/x")}, 502},
        {"destination above root", {"COPY", "/dav/src/a.txt", dest("/dav/../x")}, 403},
        {"same resource", {"COPY", "/dav/src/a.txt", dest("/dav/src/a.txt")}, 403},
        {"into itself", {"COPY", "/dav/src/", dest("/dav/src/sub/inner/")}, 403},
        {"missing parent", {"COPY", "/dav/src/a.txt", dest("/dav/none/x")}, 409},
        {"missing source", {"COPY", "/dav/none", dest("/dav/y")}, 404},
        {"depth 1 refused", {"COPY", "/dav/src/", with(dest("/dav/c1/"), "Depth", "1")}, 400},
        {"copy a tree", {"COPY", "/dav/src/", dest("/dav/copy/")}, 201},
        {"copy depth 0", {"COPY", "/dav/src/", with(dest("/dav/shallow/"), "Depth", "0")}, 201},
        {"move depth 0 refused", {"MOVE", "/dav/copy/", with(dest("/dav/m/"), "Depth", "0")}, 400},
        {"move a tree", {"MOVE", "/dav/copy/", dest("/dav/moved/")}, 201},
        {"move encoded name", {"MOVE", "/dav/a2.txt", dest("/dav/h%C3%A9%20%23%3F%2B%25.txt")}, 201},
        {"move over a file", {"MOVE", "/dav/other.txt", dest("/dav/moved/a.txt")}, 204},
        {"move root refused", {"MOVE", "/dav/", dest("/dav/x/")}, 403},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.call).status, c.status);
    }
    EXPECT_EQ(get("/dav/moved/sub/b.txt"), "B");
    EXPECT_EQ(get("/dav/moved/a.txt"), "A");
    EXPECT_EQ(status("GET", "/dav/copy/a.txt"), 404u);
    EXPECT_EQ(status("GET", "/dav/shallow/a.txt"), 404u);
    EXPECT_EQ(status("GET", "/dav/other.txt"), 404u);
    EXPECT_EQ(get("/dav/h%C3%A9%20%23%3F%2B%25.txt"), "A");
    ASSERT_TRUE(storage->stat("h\xC3\xA9 #?+%.txt"));
    EXPECT_EQ(get("/dav/src/a.txt"), "A");
}

TEST_F(EngineTest, IfHeader) {
    put("/dav/l.txt", "x");
    std::string tag = call({"HEAD", "/dav/l.txt"}).header("etag");
    std::string token = "<opaquetoken:1b4e28ba-2fa1-11d2-883f-0016d3cca427/0/E>";
    struct Case {
        char const* name;
        std::string value;
        unsigned status;
    };
    Case const cases[] = {
        {"token accepted", "(" + token + ")", 200},
        {"token and matching tag", "(" + token + " [" + tag + "])", 200},
        {"token and wrong tag", "(" + token + " [\"nope\"])", 412},
        {"no-lock never matches", "(<DAV:no-lock> [" + tag + "])", 412},
        {"not no-lock holds", "(Not <DAV:no-lock>)", 200},
        {"second list holds", "(<DAV:no-lock>) (" + token + ")", 200},
        {"wrong tag in both lists", "(" + token + " [\"bad\"]) (Not <DAV:no-lock> [\"bad\"])", 412},
        {"tagged list for this resource", "<http://localhost:8080/dav/l.txt> ([" + tag + "])", 200},
        {"tagged list, wrong tag", "<http://localhost:8080/dav/l.txt> ([\"bad\"])", 412},
        {"malformed", "(" + token, 400},
        {"empty list", "()", 400},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call({"GET", "/dav/l.txt", {{"Host", "localhost:8080"}, {"If", c.value}}}).status, c.status);
    }
    // A failed "If" changes nothing.
    EXPECT_EQ(call({"PUT", "/dav/l.txt", {{"If", "(<DAV:no-lock>)"}}, "changed"}).status, 412u);
    EXPECT_EQ(get("/dav/l.txt"), "x");
}

TEST_F(EngineTest, MicrosoftClientsGetUncached404) {
    auto ms = call({"GET", "/dav/missing", {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0.19045"}}});
    EXPECT_EQ(ms.status, 404u);
    EXPECT_EQ(ms.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(ms.header("Vary"), "*");
    auto other = call({"GET", "/dav/missing", {{"User-Agent", "curl/8"}}});
    EXPECT_EQ(other.header("Cache-Control"), "<none>");
}

} // namespace

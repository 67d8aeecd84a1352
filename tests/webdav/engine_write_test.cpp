// The engine's methods over in-memory storage: COPY and MOVE destinations,
// conditional requests, PUT, PATCH, MKCOL, DELETE, the If header, and the 404
// Microsoft clients get.
#include "dav_test_support.hpp"
#include "engine_test_support.hpp"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace davtest;
using namespace enginetest;

namespace {

// RFC 4918 §9.8.5, §9.9.4: a Destination on this host but outside the mount is
// not served by this engine: 502, and neither source nor anything else changes.
TEST_F(EngineTest, DestinationOutsideTheMount) {
    mkcol("/dav/d");
    put("/dav/d/f.txt", "F");
    // Lists the root and the collection d, the two places where a stray result could show up. Root
    // entries come out as "/d" and members of d as "d/f.txt".
    auto names = [&] {
        std::vector<std::string> out;
        for (auto const* dir : {"", "d"}) {
            auto entries = storage->list(dir);
            // A directory that cannot be listed adds no names, so a lost d shows up as a
            // difference from the first snapshot.
            if (!entries) continue;
            for (auto const& e : *entries) out.push_back(std::string(dir) + "/" + e.name);
        }
        // Sorted so that the comparison does not depend on the order in which the storage lists
        // its entries.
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
    // The absolute URLs name the same host as the Host header, so what is refused is the path and
    // not the host. "/davx" begins with the text "/dav" but is another path segment, so comparing
    // plain prefixes would wrongly let it in.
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
        // Checked after each row, so that the trace names the request that changed something.
        EXPECT_EQ(names(), before);
    }
    // The snapshots hold names only; this shows that the content is untouched as well.
    EXPECT_EQ(get("/dav/d/f.txt"), "F");
}

TEST_F(EngineTest, ConditionalGet) {
    put("/dav/c.txt", "x");
    auto first = call({"GET", "/dav/c.txt"});
    // The conditions are built from a real answer, since the tag and the date differ from run to
    // run.
    std::string tag = first.header("etag");
    std::string date = first.header("last-modified");
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    // If-None-Match compares weakly, so W/ before the tag still matches, while If-Match compares
    // strongly and the same value fails. A tag condition makes the date condition of its pair
    // void: with "zz" and the current date, the date alone would give 304, but the answer is 200.
    // A date that cannot be parsed counts as no condition.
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
            // A 304 carries no content but must still name the tag, so that the client knows which
            // copy it may keep.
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
    // The sizes 3 and 5 are part of the tags, so these differ even if both saves fall in the same
    // microsecond.
    EXPECT_NE(replaced.header("etag"), created.header("etag"));
    EXPECT_EQ(replaced.header("last-modified"), fetched.header("last-modified"));
    // The tag from one save makes the next save conditional on it.
    EXPECT_EQ(call({"PUT", "/dav/p.txt", {{"If-Match", replaced.header("etag")}}, "four"}).status, 204u);
    // The save of "four" has changed the tag, so the one used before is stale and the second save
    // is refused instead of overwriting it.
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
        // In this table a refused request that came with a body closes the connection. The one row
        // with an empty body, "If-Match on missing", leaves it open.
        bool close;
    };
    // The trailing false leaves out the Content-Length, so X-Expected-Entity-Length is the only
    // size announced. The body "abc" has 3 bytes, and both 10 and 1 are refused.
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
        // Old content must survive each refusal, even where the mismatch can show only after the
        // data has come in: with no declared length, a body shorter than announced is known to be
        // short only at its end.
        EXPECT_EQ(get("/dav/keep.txt"), "old");
    }
    // The refused PUT with If-Match must not leave an empty file behind.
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
    // The file has 10 bytes. "8-" with four bytes overwrites 8 and 9 and grows the file to 12, and
    // "-3" starts at 10 - 3 = 7. Starting at 10 appends, but 11 would leave a gap, and "-11" would
    // begin before the file. "0-4" asks for five bytes and gets two. A range that does not fit
    // gives 416, one that makes no sense by itself gives 400.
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
        // Written anew for each row, because the accepted updates change the content and several
        // change the length.
        put("/dav/f.bin", "0123456789");
        auto a = call({"PATCH", "/dav/f.bin", {{"Content-Type", type}, {"X-Update-Range", c.range}}, c.body});
        EXPECT_EQ(a.status, c.status);
        // Rows with 400 or 416 expect the ten digits back, so a refused update must not leave a
        // partial write.
        EXPECT_EQ(get("/dav/f.bin"), c.after);
        if (c.status == 204) {
            // The tag in the answer must already be that of the updated file, so that a client can
            // make its next update conditional on it.
            EXPECT_EQ(a.header("etag"), call({"HEAD", "/dav/f.bin"}).header("etag"));
        }
    }
    // The content type selects the update format, and another type gives 415. With the right type
    // but no X-Update-Range the request is incomplete and gives 400.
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
    // The rows run in this order on one storage and build on each other: "exists" needs "create",
    // and "parent is a file" needs the PUT before it. The two refused deletes must leave the tree
    // in place, or "delete tree" would answer 404 instead of 204.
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
        // Only the status is compared; what a request did to the storage shows in the rows after
        // it.
        EXPECT_EQ(call(c.call).status, c.status);
    }
}

TEST_F(EngineTest, CopyAndMove) {
    std::string const host = "localhost:8080";
    // The Host header goes along with each destination because an absolute URL is accepted only if
    // it names the same host, as the "another host" row with its 502 shows.
    auto dest = [&](std::string d) {
        return std::vector<std::pair<std::string, std::string>>{{"Host", host}, {"Destination", d}};
    };
    // Takes the list by value and returns it extended, so it can be wrapped around dest() inside
    // the table.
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
    // The rows share one tree, and their order matters. The second fills other.txt with "A", which
    // "move over a file" later carries to moved/a.txt. "copy a tree" makes /dav/copy, the refused
    // MOVE with Depth 0 must leave it there, and the next row moves it. A COPY with Depth 0 is
    // allowed, but Depth 1 is not. Replacing an existing target gives 204, a new one 201.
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
    // other.txt began as "O" and got its "A" from the second row, so an "O" here would mean that
    // the copy over it had not worked.
    EXPECT_EQ(get("/dav/moved/a.txt"), "A");
    EXPECT_EQ(status("GET", "/dav/copy/a.txt"), 404u);
    // With Depth 0 the collection is copied without its members, so shallow exists but holds no
    // a.txt.
    EXPECT_EQ(status("GET", "/dav/shallow/a.txt"), 404u);
    EXPECT_EQ(status("GET", "/dav/other.txt"), 404u);
    EXPECT_EQ(get("/dav/h%C3%A9%20%23%3F%2B%25.txt"), "A");
    // Asks the storage directly for the decoded name. The GET above would also succeed if the name
    // had been stored in its encoded form. %2B becomes a plus sign, and %23 and %3F are part of
    // the name, not the start of a fragment or query.
    ASSERT_TRUE(storage->stat("h\xC3\xA9 #?+%.txt"));
    // The copies were moved and replaced afterwards, and none of that may reach the source.
    EXPECT_EQ(get("/dav/src/a.txt"), "A");
}

TEST_F(EngineTest, IfHeader) {
    put("/dav/l.txt", "x");
    std::string tag = call({"HEAD", "/dav/l.txt"}).header("etag");
    // No LOCK is sent in this test. The token only serves as a state token in the lists, where the
    // engine takes it as matching.
    std::string token = "<opaquetoken:1b4e28ba-2fa1-11d2-883f-0016d3cca427/0/E>";
    struct Case {
        char const* name;
        std::string value;
        unsigned status;
    };
    // All conditions inside one pair of parentheses must hold, and one list that holds is enough.
    // <DAV:no-lock> never matches, so Not in front of it always holds. In "wrong tag in both
    // lists" the tokens pass but the tag fails each list, giving 412. A header that cannot be
    // parsed, such as one with an unclosed list or an empty one, gives 400 instead.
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
        // The Host header lets the engine tell that the absolute URL of a tagged list means this
        // very resource.
        EXPECT_EQ(call({"GET", "/dav/l.txt", {{"Host", "localhost:8080"}, {"If", c.value}}}).status, c.status);
    }
    // A failed "If" changes nothing.
    EXPECT_EQ(call({"PUT", "/dav/l.txt", {{"If", "(<DAV:no-lock>)"}}, "changed"}).status, 412u);
    // The PUT above carried a body, and none of it may have reached the file.
    EXPECT_EQ(get("/dav/l.txt"), "x");
}

TEST_F(EngineTest, MicrosoftClientsGetUncached404) {
    // The client is recognised by its User-Agent. These headers keep it from storing the 404, so a
    // file created later under the same name is not hidden by a remembered answer.
    auto ms = call({"GET", "/dav/missing", {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0.19045"}}});
    EXPECT_EQ(ms.status, 404u);
    EXPECT_EQ(ms.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(ms.header("Vary"), "*");
    auto other = call({"GET", "/dav/missing", {{"User-Agent", "curl/8"}}});
    // Other clients get the plain 404, without the caching header.
    EXPECT_EQ(other.header("Cache-Control"), "<none>");
}

} // namespace

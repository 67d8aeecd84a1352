// PROPFIND at volume: answers bounded by the request however many names it
// asks for, sliced listings of a large directory equal to the sequential walk,
// and a listing of ten thousand members from the in-memory storage.
#include "dav_test_support.hpp"
#include "propfind_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using namespace propfindtest;

namespace {

// A large directory is written in slices on several threads and sent in pieces;
// the document must be byte for byte the one the sequential walk writes (Depth
// infinity over a folder of plain files lists the same members in the same order).
std::size_t occurrences(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Every resource answers each name asked for once, and each namespace of the
// names is declared once per answer: the answer stays within twice the request
// plus 4 KiB per resource, however the names are spread over namespaces.
TEST_F(PropfindTest, AnswerIsBoundedByTheRequest) {
    write("d/a.txt", "a");
    write("d/b.txt", "b");
    write("d/sub/c.txt", "c");
    using davtest::long_namespace;
    auto body = [](std::string const& names) {
        return R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:" xmlns:x=")" + long_namespace +
               R"("><D:prop>)" + names + "</D:prop></D:propfind>";
    };
    std::string live_twice;
    for (int i = 0; i < 2000; ++i) live_twice += "<D:supportedlock/><D:getetag/>";
    struct Case {
        char const* name;
        std::string target;
        std::string depth;
        std::string body;
        std::size_t resources;
        std::size_t per_resource;   // properties in each response
    };
    Case const cases[] = {
        {"2,000 names in one long namespace", "/dav/d/a.txt", "0", body(davtest::short_elements(2000)), 1, 2000},
        {"the same for a listing", "/dav/d/", "1", body(davtest::short_elements(2000)), 4, 2000},
        {"one name 2,000 times", "/dav/d/", "1", body(davtest::short_elements(2000, true)), 4, 1},
        {"live properties asked for again and again", "/dav/d/", "1", body(live_twice), 4, 2},
        {"allprop including 2,000 names",
         "/dav/d/a.txt", "0",
         R"(<D:propfind xmlns:D="DAV:" xmlns:x=")" + long_namespace + R"("><D:allprop/><D:include>)" +
             davtest::short_elements(2000) + "</D:include></D:propfind>",
         1, 2008},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = propfind(c.target, c.depth, c.body);
        ASSERT_EQ(r.status, 207u);
        EXPECT_LT(r.body.size(), c.resources * davtest::answer_bound(c.body.size()))
            << r.body.size() << " bytes for " << c.body.size();
        EXPECT_LE(occurrences(r.body, long_namespace), 1u);
        auto found = parse_multistatus(r.body);
        ASSERT_EQ(found.size(), c.resources);
        for (auto const& [href, f] : found) {
            SCOPED_TRACE(href);
            EXPECT_EQ(f.order.size(), c.per_resource);
            if (c.per_resource >= 2000) {
                auto key = long_namespace + " p1999";
                ASSERT_TRUE(f.status.count(key));
                EXPECT_EQ(f.status.at(key), 404u);
            }
        }
    }
}

TEST_F(PropfindTest, LargeDirectoryMatchesTheSequentialWalk) {
    // Names that need escaping in XML and percent-encoding in hrefs, spread so
    // that every slice gets some; more members than one slice holds.
    std::vector<std::string> odd = {"a b.txt", "x&y<z>.txt", "%41.txt", "caf\xC3\xA9.txt", ".hidden", "q\"t'.md"};
    for (int i = 0; i < 3000; ++i) {
        std::string name = "m";
        name += std::to_string(i);
        if (i % 499 == 0) name += odd[static_cast<std::size_t>(i / 499) % odd.size()];
        write("big/" + name, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    struct Case {
        char const* name;
        std::string body;
        Headers extra;
    };
    Case const cases[] = {
        {"allprop", "", {}},
        {"Microsoft client (Z namespace on the root)", "", {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0"}}},
        {"allprop with an unknown property included (generated prefixes)",
         R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/><D:include><X:color xmlns:X="urn:x"/></D:include></D:propfind>)",
         {}},
        {"named properties", R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><A:executable xmlns:A="http://apache.org/dav/props/"/></D:prop></D:propfind>)", {}},
        {"propname", R"(<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto sliced = propfind("/dav/big/", "1", c.body, c.extra);
        Headers walk_headers = c.extra;
        walk_headers.emplace_back("X-Litmus", "sequential");
        auto walked = propfind("/dav/big/", "infinity", c.body, walk_headers);
        ASSERT_EQ(sliced.status, 207u);
        ASSERT_EQ(walked.status, 207u);
        EXPECT_EQ(header(sliced, "content-type"), header(walked, "content-type"));
        EXPECT_EQ(header(sliced, "pragma"), "no-cache");
        EXPECT_EQ(sliced.body.size(), walked.body.size());
        EXPECT_TRUE(sliced.body == walked.body);
        std::size_t responses = 0;
        for (std::size_t pos = 0; (pos = sliced.body.find("<D:response>", pos)) != std::string::npos; ++pos) ++responses;
        EXPECT_EQ(responses, 3001u);
    }
}

TEST(PropfindLarge, TenThousandMembersInOnePass) {
    auto storage = webdav::make_memory_storage();
    ASSERT_TRUE(storage->make_directory("big"));
    for (int i = 0; i < 10000; ++i) {
        auto w = storage->open_write("big/file-" + std::to_string(i) + ".txt");
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->write(std::span<char const>("abc", 3)));
        ASSERT_TRUE((*w)->commit());
    }
    webdav::Engine engine(webdav::EngineConfig{"/dav", storage, nullptr});
    auto start = std::chrono::steady_clock::now();
    auto r = call(engine, "PROPFIND", "/dav/big/", {{"Depth", "1"}});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 207u);
    auto responses = 0;
    for (std::size_t pos = 0; (pos = r.body.find("<D:response>", pos)) != std::string::npos; ++pos) ++responses;
    EXPECT_EQ(responses, 10001);
    std::printf("PROPFIND depth 1 over 10000 files: %lld ms, %zu bytes\n", static_cast<long long>(ms), r.body.size());
    // Generous for sanitizer and debug builds; a quadratic walk takes far longer.
    EXPECT_LT(ms, 5000);
}

} // namespace

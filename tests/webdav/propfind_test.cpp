// PROPFIND through the engine, without sockets, over the local storage on a
// temporary directory (and the in-memory storage for the large listing).
#include "dav_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"
#include "webdav/xml_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using davtest::Headers;
// The engine's answer with a streamed body (a listing's multistatus) read into body.
webdav::Response call(webdav::Engine const& engine, std::string const& method, std::string const& target,
                      Headers const& headers = {}, std::string body = {}) {
    auto r = davtest::respond(engine, method, target, headers, std::move(body));
    if (r.stream) {
        std::vector<char> buf(7000);   // odd size: pieces straddle reads
        for (;;) {
            auto n = r.stream->read(buf);
            if (!n || *n == 0) break;
            r.body.append(buf.data(), *n);
        }
        // A listing goes out as it is produced: its length is not known before.
        EXPECT_FALSE(r.stream_length);
        EXPECT_FALSE(r.headers.contains("Content-Length"));
        r.stream.reset();
    }
    return r;
}
constexpr auto header = davtest::header_value;

// One D:response of a multistatus: each property ("ns name") with its status and
// its text value.
struct Found {
    std::map<std::string, unsigned> status;
    std::map<std::string, std::string> value;
    std::map<std::string, webdav::xml::Element> element;
    std::vector<std::string> order;   // property names as they appear
};

std::map<std::string, Found> parse_multistatus(std::string const& body) {
    std::map<std::string, Found> out;
    auto doc = webdav::xml::parse(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return out;
    EXPECT_TRUE(doc->is("DAV:", "multistatus"));
    for (auto const* resp : doc->elements()) {
        auto const* href = resp->find("DAV:", "href");
        EXPECT_NE(href, nullptr);
        if (!href) continue;
        Found& f = out[href->text];
        for (auto const* ps : resp->elements()) {
            if (!ps->is("DAV:", "propstat")) continue;
            auto const* st = ps->find("DAV:", "status");
            auto const* prop = ps->find("DAV:", "prop");
            EXPECT_TRUE(st && prop);
            if (!st || !prop) continue;
            unsigned code = static_cast<unsigned>(std::stoul(st->text.substr(9, 3)));
            for (auto const* p : prop->elements()) {
                std::string key = p->ns + " " + p->name;
                f.status[key] = code;
                f.value[key] = p->text;
                f.element[key] = *p;
                f.order.push_back(key);
            }
        }
    }
    return out;
}

class PropfindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("tarn-propfind-" + std::to_string(rd()));
        fs::create_directories(root_);
        root_ = fs::canonical(root_);
        auto storage = webdav::make_local_storage(root_.string());
        ASSERT_TRUE(storage);
        engine_ = std::make_unique<webdav::Engine>(webdav::EngineConfig{"/dav", *storage, nullptr});
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(std::string const& rel, std::string const& content) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }

    webdav::Response propfind(std::string target, std::string depth, std::string body = {}, Headers extra = {}) {
        Headers h = std::move(extra);
        if (!depth.empty()) h.emplace_back("Depth", depth);
        return call(*engine_, "PROPFIND", std::move(target), std::move(h), std::move(body));
    }

    fs::path root_;
    std::unique_ptr<webdav::Engine> engine_;
};

TEST_F(PropfindTest, DepthRules) {
    write("docs/a.txt", "a");
    write("docs/sub/b.txt", "bb");
    struct Case {
        char const* name;
        std::string depth;
        Headers extra;
        unsigned status;
        std::vector<std::string> hrefs;   // for 207
    };
    Case const cases[] = {
        {"no depth", "", {}, 403, {}},
        {"infinity", "infinity", {}, 403, {}},
        {"infinity, empty x-litmus", "infinity", {{"x-litmus", ""}}, 403, {}},
        {"infinity for litmus", "infinity", {{"X-Litmus", "props: 3 (propfind_d0)"}}, 207,
         {"/dav/docs/", "/dav/docs/a.txt", "/dav/docs/sub/", "/dav/docs/sub/b.txt"}},
        {"no depth for litmus", "", {{"x-litmus", "x"}}, 207,
         {"/dav/docs/", "/dav/docs/a.txt", "/dav/docs/sub/", "/dav/docs/sub/b.txt"}},
        {"depth 0", "0", {}, 207, {"/dav/docs/"}},
        {"depth 1", "1", {}, 207, {"/dav/docs/", "/dav/docs/a.txt", "/dav/docs/sub/"}},
        {"depth 2", "2", {}, 400, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = propfind("/dav/docs/", c.depth, {}, c.extra);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "pragma"), "no-cache");
        if (c.status == 403) {
            EXPECT_EQ(header(r, "Content-Type"), "application/xml; charset=utf-8");
            auto doc = webdav::xml::parse(r.body);
            ASSERT_TRUE(doc) << r.body;
            EXPECT_TRUE(doc->is("DAV:", "error"));
            auto els = doc->elements();
            ASSERT_EQ(els.size(), 1u);
            EXPECT_TRUE(els[0]->is("DAV:", "propfind-finite-depth"));
            EXPECT_TRUE(els[0]->children.empty());
            // Declaration, D:error, its child and the end tag: each on its own line.
            EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 4) << r.body;
            EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n")) << r.body;
        }
        if (c.status == 207) {
            EXPECT_EQ(header(r, "Content-Type"), "application/xml; charset=utf-8");
            auto found = parse_multistatus(r.body);
            std::vector<std::string> hrefs;
            for (auto const& [h, f] : found) hrefs.push_back(h);
            EXPECT_EQ(hrefs, c.hrefs);
        }
    }
}

TEST_F(PropfindTest, SymbolicLinksAreLeftOutOfListings) {
    write("d/real.txt", "x");
    write("d/sub/inner.txt", "y");
    fs::create_symlink(root_ / "d/real.txt", root_ / "d/link.txt");
    fs::create_symlink("/etc", root_ / "d/outside");
    fs::create_directory_symlink(root_ / "d/sub", root_ / "d/sublink");
    for (std::string depth : {"1", "infinity"}) {
        SCOPED_TRACE(depth);
        auto r = propfind("/dav/d/", depth, {}, {{"x-litmus", "1"}});
        ASSERT_EQ(r.status, 207u);
        std::vector<std::string> hrefs;
        for (auto const& [h, f] : parse_multistatus(r.body)) hrefs.push_back(h);
        std::vector<std::string> expected = {"/dav/d/", "/dav/d/real.txt", "/dav/d/sub/"};
        if (depth == "infinity") expected.push_back("/dav/d/sub/inner.txt");
        EXPECT_EQ(hrefs, expected);
    }
}

TEST_F(PropfindTest, PropertySetsInTheirFixedOrder) {
    write("f.txt", "hello");
    std::vector<std::string> const allprop = {
        "DAV: creationdate",  "DAV: getcontentlength", "DAV: getcontenttype", "DAV: getetag",
        "DAV: getlastmodified", "DAV: lockdiscovery",  "DAV: resourcetype",   "DAV: supportedlock"};
    std::vector<std::string> allprop_ms = allprop;
    for (auto n : {"Win32CreationTime", "Win32FileAttributes", "Win32LastAccessTime", "Win32LastModifiedTime"})
        allprop_ms.push_back(std::string("urn:schemas-microsoft-com: ") + n);
    std::vector<std::string> const propname = {
        "DAV: creationdate", "DAV: displayname", "DAV: getcontentlanguage", "DAV: getcontentlength",
        "DAV: getcontenttype", "DAV: getetag", "DAV: getlastmodified", "DAV: lockdiscovery", "DAV: resourcetype",
        "DAV: supportedlock", "DAV: quota-available-bytes", "DAV: quota-used-bytes",
        "http://apache.org/dav/props/ executable", "urn:schemas-microsoft-com: Win32LastAccessTime"};

    std::string const allprop_body = R"(<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>)";
    std::string const propname_body = R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>)";
    struct Case {
        char const* name;
        std::string body;
        std::string user_agent;
        std::vector<std::string> names;
        bool declares_z;
        bool declares_a;
    };
    Case const cases[] = {
        {"empty body", "", "litmus/0.13", allprop, false, false},
        {"allprop", allprop_body, "curl/8", allprop, false, false},
        {"allprop for Windows", allprop_body, "Microsoft-WebDAV-MiniRedir/10.0.19045", allprop_ms, true, false},
        {"lower-case microsoft", allprop_body, "microsoft-webdav", allprop, false, false},
        {"propname", propname_body, "curl/8", propname, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = propfind("/dav/f.txt", "0", c.body, {{"User-Agent", c.user_agent}});
        ASSERT_EQ(r.status, 207u) << r.body;
        auto found = parse_multistatus(r.body);
        ASSERT_EQ(found.count("/dav/f.txt"), 1u) << r.body;
        auto const& f = found["/dav/f.txt"];
        auto expected = c.names;
        // creationdate is reported only where the file system records a birth time.
        if (c.names != propname && !f.status.count("DAV: creationdate")) expected.erase(expected.begin());
        EXPECT_EQ(f.order, expected);
        for (auto const& [n, s] : f.status) EXPECT_EQ(s, 200u) << n;
        auto root_line = r.body.substr(0, r.body.find('>', r.body.find("<D:multistatus")));
        EXPECT_EQ(root_line.find("xmlns:Z=") != std::string::npos, c.declares_z) << root_line;
        EXPECT_EQ(root_line.find("xmlns:A=") != std::string::npos, c.declares_a) << root_line;
    }
}

TEST_F(PropfindTest, NamedPropertiesAndTheirValues) {
    write("f.txt", "hello");
    write(".hidden", "");
    write("run.sh", "#!/bin/sh\n");
    fs::permissions(root_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory(root_ / "dir");

    std::string const body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:" xmlns:A="http://apache.org/dav/props/" xmlns:x="http://example.com/x">
<D:prop><D:getcontentlength/><D:getcontenttype/><D:getetag/><D:resourcetype/><D:displayname/>
<D:quota-used-bytes/><Z:Win32FileAttributes/><A:executable/><x:color/><D:getlastmodified/><Z:Win32LastModifiedTime/></D:prop>
</D:propfind>)";

    auto etag_of = [&](std::string const& rel, bool dir) {
        struct stat st {};
        ::stat((root_ / rel).c_str(), &st);
        auto us = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000ull + st.st_mtim.tv_nsec / 1000;
        char buf[100];
        if (dir) std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", (unsigned long long)st.st_ino, us);
        else
            std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", (unsigned long long)st.st_ino,
                          (unsigned long long)st.st_size, us);
        return std::string(buf);
    };
    auto http_date_of = [&](std::string const& rel) {
        struct stat st {};
        ::stat((root_ / rel).c_str(), &st);
        std::tm tm{};
        gmtime_r(&st.st_mtim.tv_sec, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf);
    };

    struct Case {
        std::string target;
        std::string href;
        std::map<std::string, std::string> ok;   // 200 with this value
        std::vector<std::string> missing;         // 404
    };
    Case const cases[] = {
        {"/dav/f.txt", "/dav/f.txt",
         {{"DAV: getcontentlength", "5"}, {"DAV: getcontenttype", "text/plain"}, {"DAV: getetag", etag_of("f.txt", false)},
          {"DAV: resourcetype", ""}, {"urn:schemas-microsoft-com: Win32FileAttributes", "00000020"},
          {"http://apache.org/dav/props/ executable", "F"}, {"DAV: getlastmodified", http_date_of("f.txt")},
          {"urn:schemas-microsoft-com: Win32LastModifiedTime", http_date_of("f.txt")}},
         {"DAV: displayname", "DAV: quota-used-bytes", "http://example.com/x color"}},
        {"/dav/.hidden", "/dav/.hidden",
         {{"urn:schemas-microsoft-com: Win32FileAttributes", "00000022"}, {"DAV: getcontentlength", "0"},
          {"DAV: getcontenttype", "application/octet-stream"}},
         {}},
        {"/dav/run.sh", "/dav/run.sh", {{"http://apache.org/dav/props/ executable", "T"}}, {}},
        {"/dav/dir", "/dav/dir/",
         {{"DAV: getcontenttype", "httpd/unix-directory"}, {"DAV: getetag", etag_of("dir", true)},
          {"urn:schemas-microsoft-com: Win32FileAttributes", "00000010"}},
         {"DAV: getcontentlength"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = propfind(c.target, "0", body);
        ASSERT_EQ(r.status, 207u) << r.body;
        auto found = parse_multistatus(r.body);
        ASSERT_EQ(found.count(c.href), 1u) << r.body;
        auto const& f = found[c.href];
        for (auto const& [name, value] : c.ok) {
            SCOPED_TRACE(name);
            ASSERT_EQ(f.status.count(name), 1u);
            EXPECT_EQ(f.status.at(name), 200u);
            EXPECT_EQ(f.value.at(name), value);
        }
        for (auto const& name : c.missing) {
            SCOPED_TRACE(name);
            ASSERT_EQ(f.status.count(name), 1u);
            EXPECT_EQ(f.status.at(name), 404u);
        }
        // Every name asked for is answered exactly once.
        EXPECT_EQ(f.order.size(), 11u);
    }

    // resourcetype of a collection holds D:collection.
    auto r = propfind("/dav/dir/", "0", body);
    auto f = parse_multistatus(r.body)["/dav/dir/"];
    ASSERT_EQ(f.element.count("DAV: resourcetype"), 1u);
    EXPECT_NE(f.element["DAV: resourcetype"].find("DAV:", "collection"), nullptr);
}

TEST_F(PropfindTest, AllpropIncludeAddsNamedProperties) {
    write("f.txt", "x");
    auto r = propfind("/dav/f.txt", "0",
                      R"(<propfind xmlns="DAV:" xmlns:A="http://apache.org/dav/props/"><allprop/>)"
                      R"(<include><A:executable/><getetag/><displayname/></include></propfind>)");
    ASSERT_EQ(r.status, 207u);
    auto f = parse_multistatus(r.body)["/dav/f.txt"];
    EXPECT_EQ(f.status["http://apache.org/dav/props/ executable"], 200u);
    EXPECT_EQ(f.status["DAV: displayname"], 404u);
    EXPECT_EQ(std::count(f.order.begin(), f.order.end(), "DAV: getetag"), 1);
}

TEST_F(PropfindTest, HrefsArePercentEncodedUtf8) {
    std::string const name = "x %#?+\xC3\xA9.txt";
    write("a b/" + name, "x");
    auto r = propfind("/dav/a%20b/", "1");
    ASSERT_EQ(r.status, 207u);
    auto found = parse_multistatus(r.body);
    ASSERT_EQ(found.size(), 2u) << r.body;
    EXPECT_EQ(found.count("/dav/a%20b/"), 1u) << r.body;
    std::string child;
    for (auto const& [h, f] : found)
        if (h != "/dav/a%20b/") child = h;
    // Only printable ASCII, and none of the characters that would cut or change the path.
    for (char ch : child.substr(5)) {
        EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << child;
        EXPECT_EQ(std::string_view(" #?").find(ch), std::string_view::npos) << child;
    }
    EXPECT_NE(child.find("%C3%A9"), std::string::npos) << child;
    EXPECT_NE(child.find("%25"), std::string::npos) << child;
    // The href names the same file again.
    auto again = propfind(child, "0");
    ASSERT_EQ(again.status, 207u) << child;
    EXPECT_EQ(parse_multistatus(again.body).count(child), 1u);
}

TEST_F(PropfindTest, BadRequests) {
    write("f.txt", "x");
    struct Case {
        char const* name;
        std::string target;
        std::string body;
        unsigned status;
    };
    Case const cases[] = {
        {"malformed", "/dav/f.txt", "<propfind xmlns='DAV:'><prop>", 400},
        {"doctype", "/dav/f.txt", "<!DOCTYPE x [<!ENTITY e 'x'>]><propfind xmlns='DAV:'><allprop/></propfind>", 400},
        {"not utf-8", "/dav/f.txt", "<propfind xmlns='DAV:'><prop><x>\xff</x></prop></propfind>", 415},
        {"wrong root", "/dav/f.txt", "<prop xmlns='DAV:'/>", 400},
        {"nothing asked", "/dav/f.txt", "<propfind xmlns='DAV:'/>", 400},
        {"too large", "/dav/f.txt", "<propfind xmlns='DAV:'>" + std::string(1 << 20, ' ') + "<allprop/></propfind>", 413},
        {"missing", "/dav/nope", "", 404},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = propfind(c.target, "0", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(header(r, "pragma"), "no-cache");
    }
}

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

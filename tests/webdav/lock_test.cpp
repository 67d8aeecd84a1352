// LOCK and UNLOCK (fake locks) through the engine, without sockets, over the
// local storage on a temporary directory.
#include "dav_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"
#include "webdav/xml_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using davtest::Headers;
// Sends one request to the engine and returns its whole response. With the defaults it sends
// neither headers nor a body, and a LOCK without a body is what RefreshReadsTheTokenBack uses to
// ask for a refresh.
webdav::Response call(webdav::Engine const& engine, std::string const& method, std::string const& target,
                      Headers const& headers = {}, std::string body = {}) {
    return davtest::respond(engine, method, target, headers, std::move(body));
}
constexpr auto header = davtest::header_value;

// Both arguments are pasted in as raw XML. The scope becomes an element name, so "partial" gives
// <D:partial/>, which BadRequests relies on. The owner must be well-formed and may use the D
// prefix declared on the root; an empty string leaves the element out altogether.
std::string lockinfo(std::string const& scope, std::string const& owner = "<D:owner>litmus</D:owner>") {
    return R"(<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:)" + scope +
           "/></D:lockscope><D:locktype><D:write/></D:locktype>" + owner + "</D:lockinfo>";
}

// What an answer's D:activelock says.
struct Active {
    std::string scope, depth, timeout, token, root;
    // Points into doc below, so it is usable only while this Active lives, and in a copied Active
    // it would still refer to the original's tree. Null when the answer reports no owner.
    webdav::xml::Element const* owner = nullptr;
    webdav::xml::Element doc;
};

// The checks here are EXPECT rather than ASSERT because gtest's fatal assertions need a function
// returning void. The early returns take their place: a body that does not parse, or has no
// activelock, fails the test and gives back empty strings and a null owner.
Active active_lock(std::string const& body) {
    Active a;
    auto doc = webdav::xml::parse(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return a;
    // The document is moved into the result before any lookup, so that the owner pointer taken
    // below refers to the tree that is returned and not to the local one.
    a.doc = std::move(*doc);
    EXPECT_TRUE(a.doc.is("DAV:", "prop"));
    auto const* disc = a.doc.find("DAV:", "lockdiscovery");
    auto const* al = disc ? disc->find("DAV:", "activelock") : nullptr;
    EXPECT_NE(al, nullptr) << body;
    if (!al) return a;
    EXPECT_NE(al->find("DAV:", "locktype")->find("DAV:", "write"), nullptr);
    // The scope is the name of the child element, not its text: <D:shared/> gives "shared".
    for (auto const* s : al->find("DAV:", "lockscope")->elements()) a.scope = s->name;
    a.depth = al->find("DAV:", "depth")->text;
    a.timeout = al->find("DAV:", "timeout")->text;
    a.token = al->find("DAV:", "locktoken")->find("DAV:", "href")->text;
    a.root = al->find("DAV:", "lockroot")->find("DAV:", "href")->text;
    // Unlike the fields above, the owner may be absent, and the null is passed on for the caller
    // to check.
    a.owner = al->find("DAV:", "owner");
    return a;
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // gtest builds a new fixture for each test, and the random number keeps the directories of
        // different tests and parallel runs apart.
        root_ = fs::temp_directory_path() / ("tarn-lock-" + std::to_string(rd()));
        fs::create_directories(root_);
        auto storage = webdav::make_local_storage(root_.string());
        // A fatal check, since the result is dereferenced on the next line.
        ASSERT_TRUE(storage);
        engine_ = std::make_unique<webdav::Engine>(webdav::EngineConfig{"/dav", *storage, nullptr});
        // The stream is a temporary, destroyed at the end of the statement, so the 7 bytes are on
        // disk before a test starts. UnmappedUrlGetsAnEmptyFile checks that size.
        std::ofstream(root_ / "f.txt") << "content";
        fs::create_directory(root_ / "dir");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    std::unique_ptr<webdav::Engine> engine_;
};

std::regex const token_form("opaquetoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/([I0])/([SE])");

// The depth and scope must agree in the token's tail and in the XML. With no Depth header an
// exclusive lock ends in "/I/E" and reports "infinity". A collection's lockroot ends in a slash
// even when the request's target, "/dav/dir", does not, and "Infinity" is accepted whatever its
// case.
TEST_F(LockTest, TokenCarriesDepthAndScope) {
    struct Case {
        char const* name;
        std::string target;
        std::string scope;
        std::string depth;   // header; empty for none
        std::string tail;    // expected "/I/E" etc.
        std::string reported_depth;
        std::string root;
    };
    Case const cases[] = {
        {"exclusive, default depth", "/dav/f.txt", "exclusive", "", "/I/E", "infinity", "/dav/f.txt"},
        {"shared, depth 0", "/dav/f.txt", "shared", "0", "/0/S", "0", "/dav/f.txt"},
        {"collection, infinity", "/dav/dir", "exclusive", "infinity", "/I/E", "infinity", "/dav/dir/"},
        {"collection, shared", "/dav/dir/", "shared", "Infinity", "/I/S", "infinity", "/dav/dir/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h = {{"Timeout", "Second-60"}};
        // An empty depth sends no header at all, which tests the default and not an empty value.
        if (!c.depth.empty()) h.emplace_back("Depth", c.depth);
        auto r = call(*engine_, "LOCK", c.target, h, lockinfo(c.scope));
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(header(r, "Content-Type"), "application/xml; charset=utf-8");
        auto a = active_lock(r.body);
        EXPECT_TRUE(std::regex_match(a.token, token_form)) << a.token;
        EXPECT_TRUE(a.token.ends_with(c.tail)) << a.token;
        // The header wraps the token in angle brackets, while the href in the body holds it bare.
        EXPECT_EQ(header(r, "Lock-Token"), "<" + a.token + ">");
        EXPECT_EQ(a.scope, c.scope);
        EXPECT_EQ(a.depth, c.reported_depth);
        EXPECT_EQ(a.timeout, "Second-60");
        EXPECT_EQ(a.root, c.root);
        ASSERT_NE(a.owner, nullptr);
        EXPECT_EQ(a.owner->text, "litmus");
    }
}

// A missing header and "Infinite" both give the cap of 120 seconds. In a list the first usable
// value counts: "Second-30, Infinite" gives 30, and "Second-x, Second-7" skips the unreadable
// entry and gives 7. A number too large to hold is capped, not rejected.
TEST_F(LockTest, TimeoutIsCappedAt120Seconds) {
    struct Case {
        char const* name;
        std::string timeout;   // empty: no header
        std::string reported;
    };
    Case const cases[] = {
        {"none", "", "Second-120"},
        {"infinite", "Infinite", "Second-120"},
        {"an hour", "Second-3600", "Second-120"},
        {"a minute", "Second-60", "Second-60"},
        {"exactly the cap", "Second-120", "Second-120"},
        {"first value wins", "Second-30, Infinite", "Second-30"},
        {"infinite first", "Infinite, Second-30", "Second-120"},
        {"overflowing number", "Second-99999999999999999999999", "Second-120"},
        {"garbage then value", "Second-x, Second-7", "Second-7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Headers h;
        if (!c.timeout.empty()) h.emplace_back("Timeout", c.timeout);
        // Every pass takes an exclusive lock on the same file with no UNLOCK between, which works
        // only because an earlier LOCK does not block a later one.
        auto r = call(*engine_, "LOCK", "/dav/f.txt", h, lockinfo("exclusive"));
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(active_lock(r.body).timeout, c.reported);
    }
}

// A server that enforced locks would refuse the second exclusive LOCK. Here both succeed, and each
// gets a token of its own.
TEST_F(LockTest, NothingIsEverLocked) {
    auto first = call(*engine_, "LOCK", "/dav/f.txt", {}, lockinfo("exclusive"));
    auto second = call(*engine_, "LOCK", "/dav/f.txt", {}, lockinfo("exclusive"));
    ASSERT_EQ(first.status, 200u);
    ASSERT_EQ(second.status, 200u);
    EXPECT_NE(header(first, "Lock-Token"), header(second, "Lock-Token"));
    // UNLOCK always succeeds, with or without a token.
    EXPECT_EQ(call(*engine_, "UNLOCK", "/dav/f.txt", {{"Lock-Token", header(first, "Lock-Token")}}).status, 204u);
    EXPECT_EQ(call(*engine_, "UNLOCK", "/dav/f.txt").status, 204u);
}

// A refresh has to work from the token in the If header alone, as the fixture's new engine has not
// issued it. A tail of "/0/E" must come back as depth 0 and exclusive scope. A missing If header
// is a 400, a token of another form a 412.
TEST_F(LockTest, RefreshReadsTheTokenBack) {
    struct Case {
        char const* name;
        Headers headers;
        unsigned status;
        std::string scope, depth;
    };
    std::string const uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    Case const cases[] = {
        {"shared infinity", {{"If", "(<opaquetoken:" + uuid + "/I/S>)"}, {"Timeout", "Second-3600"}}, 200, "shared",
         "infinity"},
        {"exclusive depth 0", {{"If", "(<opaquetoken:" + uuid + "/0/E>)"}}, 200, "exclusive", "0"},
        {"tagged list",
         {{"Host", "localhost"}, {"If", "<http://localhost/dav/f.txt> (<opaquetoken:" + uuid + "/0/S>)"}},
         200, "shared", "0"},
        {"no If header", {}, 400, "", ""},
        {"token not of this server", {{"If", "(<opaquelocktoken:abc>)"}}, 412, "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*engine_, "LOCK", "/dav/f.txt", c.headers);
        ASSERT_EQ(r.status, c.status) << r.body;
        // The refused rows have no activelock to read.
        if (c.status != 200) continue;
        auto a = active_lock(r.body);
        EXPECT_EQ(a.scope, c.scope);
        EXPECT_EQ(a.depth, c.depth);
        // The cap holds for refreshes too: the first row asks for 3600 seconds, the others send no
        // Timeout, and all report 120.
        EXPECT_EQ(a.timeout, "Second-120");
        EXPECT_TRUE(a.token.find(uuid) != std::string::npos) << a.token;
        // RFC 4918 §9.10.2: a refresh answer carries no Lock-Token header.
        EXPECT_FALSE(r.headers.contains("Lock-Token"));
    }
}

// LOCK on a name that does not exist creates an empty file and answers 201, but only when the
// parent is a directory; otherwise the answer is 409.
TEST_F(LockTest, UnmappedUrlGetsAnEmptyFile) {
    struct Case {
        char const* name;
        std::string target;
        unsigned status;
        std::string created;   // relative path expected to exist afterwards, empty when none
    };
    Case const cases[] = {
        {"new file", "/dav/new.txt", 201, "new.txt"},
        {"existing file", "/dav/f.txt", 200, ""},
        {"missing parent", "/dav/none/new.txt", 409, ""},
        {"parent is a file", "/dav/f.txt/new.txt", 409, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*engine_, "LOCK", c.target, {}, lockinfo("exclusive"));
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.created.empty()) continue;
        struct ::stat st {};
        ASSERT_EQ(::stat((root_ / c.created).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        // The mask drops the file type bits that st_mode also carries, leaving the permissions to
        // compare.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(header(r, "Lock-Token").empty());
    }
    // The refused LOCK must not have created the missing parent, and locking f.txt must not have
    // truncated its 7 bytes.
    EXPECT_FALSE(fs::exists(root_ / "none"));
    EXPECT_EQ(fs::file_size(root_ / "f.txt"), 7u);
}

TEST_F(LockTest, OwnerIsCopiedWithItsNamespaces) {
    // The prefix x is declared on the owner element but used by its child, so the answer has to
    // carry the declaration along for the child to resolve.
    auto r = call(*engine_, "LOCK", "/dav/f.txt", {},
                  lockinfo("shared", R"(<D:owner xmlns:x="http://example.com/x"><D:href>mailto:a&amp;b@example.com</D:href>)"
                                     R"(<x:name x:lang="en">Ann &lt;A&gt;</x:name></D:owner>)"));
    ASSERT_EQ(r.status, 200u);
    auto a = active_lock(r.body);
    ASSERT_NE(a.owner, nullptr) << r.body;
    auto els = a.owner->elements();
    ASSERT_EQ(els.size(), 2u) << r.body;
    EXPECT_TRUE(els[0]->is("DAV:", "href"));
    EXPECT_EQ(els[0]->text, "mailto:a&b@example.com");
    EXPECT_TRUE(els[1]->is("http://example.com/x", "name"));
    EXPECT_EQ(els[1]->text, "Ann <A>");
    ASSERT_EQ(els[1]->attributes.size(), 1u);
    // Names are compared by namespace and not by prefix, so the answer is free to choose other
    // prefixes.
    EXPECT_EQ(els[1]->attributes[0].ns, "http://example.com/x");

    // Without an owner, none is reported.
    auto bare = call(*engine_, "LOCK", "/dav/f.txt", {}, lockinfo("shared", ""));
    ASSERT_EQ(bare.status, 200u);
    EXPECT_EQ(active_lock(bare.body).owner, nullptr);
}

// The owner is copied with each of its namespaces declared once, its text as CDATA
// when that is shorter than escaping, and its attribute values in the quotes they
// need fewer escapes for: the answer stays within twice the request plus 4 KiB,
// and the owner reads back as it was sent.
TEST_F(LockTest, AnswerIsBoundedByTheRequest) {
    std::string const& ns = davtest::long_namespace;
    auto owner = [&](std::string const& inner) {
        return R"(<D:owner xmlns:x=")" + ns + R"(">)" + inner + "</D:owner>";
    };
    // Escaping would turn each '<' into 4 bytes and each '&' into 5. The row using both sections
    // has 40,000 such characters, which would grow to 180,000 bytes, far beyond twice the request.
    std::string const lt_cdata = "<![CDATA[" + std::string(20000, '<') + "]]>";
    std::string const amp_cdata = "<![CDATA[" + std::string(20000, '&') + "]]>";
    // A '>' may stand unescaped in text, so it costs one byte here; writing each as "&gt;" would
    // make four.
    std::string const raw_gt(20000, '>');
    std::string section_ends;
    // Each round decodes to "]]>" followed by eight '<'. The text therefore invites CDATA, yet
    // contains the very sequence that ends a section, so it cannot be copied into a single one.
    for (int i = 0; i < 2000; ++i) section_ends += "]]&gt;<![CDATA[<<<<<<<<]]>";
    struct Case {
        char const* name;
        std::string owner;
    };
    Case const cases[] = {
        {"2,000 elements in one long namespace", owner(davtest::short_elements(2000))},
        {"2,000 nested attributes in it", owner([] {
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "<x:e x:a='1'/>";
             return s;
         }())},
        {"markup characters in CDATA", owner("<x:t>" + lt_cdata + "</x:t><x:t>" + amp_cdata + "</x:t>")},
        {"raw greater-than signs", owner("<x:t>" + raw_gt + "</x:t>")},
        {"CDATA ends in the text", owner("<x:t>" + section_ends + "</x:t>")},
        {"double quotes in single-quoted values", owner("<x:t x:v='" + std::string(20000, '"') + "'/>")},
        {"both quotes in a value", owner("<x:t x:v='" + std::string(5000, '"') + [] {
             // With 5,000 double quotes and 100 apostrophes, single quotes around the value need
             // 100 escapes and double quotes 5,000.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "&apos;";
             return s;
         }() + "'/>")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const request = lockinfo("exclusive", c.owner);
        auto r = call(*engine_, "LOCK", "/dav/f.txt", {}, request);
        ASSERT_EQ(r.status, 200u);
        EXPECT_LT(r.body.size(), davtest::answer_bound(request.size())) << r.body.size() << " for " << request.size();
        // The owner reads back the same: elements, attributes and text.
        auto a = active_lock(r.body);
        ASSERT_NE(a.owner, nullptr);
        // The request goes through the same parser as the answer, so differences in spelling, such
        // as CDATA against escapes, vanish and only the content is compared.
        auto sent = webdav::xml::parse(request);
        ASSERT_TRUE(sent);
        auto const* sent_owner = sent->find("DAV:", "owner");
        ASSERT_NE(sent_owner, nullptr);
        // A std::function, because the lambda has to call itself by name. A failed ASSERT inside
        // leaves only the current call, which is enough to keep the loops below from indexing
        // lists of unequal length.
        std::function<void(webdav::xml::Element const&, webdav::xml::Element const&)> same =
            [&](webdav::xml::Element const& x, webdav::xml::Element const& y) {
                ASSERT_EQ(x.ns, y.ns);
                ASSERT_EQ(x.name, y.name);
                ASSERT_EQ(x.text, y.text);
                ASSERT_EQ(x.attributes.size(), y.attributes.size());
                for (std::size_t i = 0; i < x.attributes.size(); ++i) {
                    EXPECT_EQ(x.attributes[i].ns, y.attributes[i].ns);
                    EXPECT_EQ(x.attributes[i].name, y.attributes[i].name);
                    EXPECT_EQ(x.attributes[i].value, y.attributes[i].value);
                }
                auto xe = x.elements(), ye = y.elements();
                ASSERT_EQ(xe.size(), ye.size());
                for (std::size_t i = 0; i < xe.size(); ++i) same(*xe[i], *ye[i]);
            };
        same(*a.owner, *sent_owner);
    }
}

// The target exists and can be locked, so each 400 comes from the request itself. The depth and
// doctype rows carry an otherwise valid lockinfo, which leaves the header or the DOCTYPE as the
// only reason for refusal.
TEST_F(LockTest, BadRequests) {
    struct Case {
        char const* name;
        Headers headers;
        std::string body;
        unsigned status;
    };
    Case const cases[] = {
        {"depth 1", {{"Depth", "1"}}, lockinfo("exclusive"), 400},
        {"no lockscope", {}, R"(<D:lockinfo xmlns:D="DAV:"><D:locktype><D:write/></D:locktype></D:lockinfo>)", 400},
        {"unknown scope", {}, lockinfo("partial"), 400},
        {"wrong root", {}, R"(<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)", 400},
        {"malformed", {}, "<D:lockinfo xmlns:D=\"DAV:\">", 400},
        {"doctype", {}, "<!DOCTYPE x>" + lockinfo("exclusive"), 400},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(*engine_, "LOCK", "/dav/f.txt", c.headers, c.body).status, c.status);
    }
}

} // namespace

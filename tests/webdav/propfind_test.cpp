// PROPFIND through the engine, without sockets, over the local storage on a
// temporary directory: depth, property sets and values, hrefs and refusals.
#include "dav_test_support.hpp"
#include "propfind_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace propfindtest;

namespace {

// An absent Depth counts as infinity, and infinity is answered here when the request carries a
// non-empty x-litmus header, whose name matches in either letter case. Without it the whole tree
// is refused with 403 and an error document, while an unsupported depth such as 2 gets 400.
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
        // An empty depth string makes propfind() leave the Depth header out altogether, rather
        // than send it with an empty value.
        auto r = propfind("/dav/docs/", c.depth, {}, c.extra);
        EXPECT_EQ(r.status, c.status);
        // Expected for every status in the table, refusals included.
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
            // parse_multistatus() returns a std::map, so the hrefs come out in byte order and not
            // in document order. The expected lists are therefore written sorted, and two
            // responses for one href would show up here as one.
            auto found = parse_multistatus(r.body);
            std::vector<std::string> hrefs;
            for (auto const& [h, f] : found) hrefs.push_back(h);
            EXPECT_EQ(hrefs, c.hrefs);
        }
    }
}

// Covers a link to a file, a link to a directory outside the served root and a link to a directory
// inside it. None may appear as a member, and the infinite walk must not descend through one
// either.
TEST_F(PropfindTest, SymbolicLinksAreLeftOutOfListings) {
    write("d/real.txt", "x");
    write("d/sub/inner.txt", "y");
    fs::create_symlink(root_ / "d/real.txt", root_ / "d/link.txt");
    fs::create_symlink("/etc", root_ / "d/outside");
    fs::create_directory_symlink(root_ / "d/sub", root_ / "d/sublink");
    for (std::string depth : {"1", "infinity"}) {
        SCOPED_TRACE(depth);
        // Depth infinity is refused without x-litmus; for depth 1 the header is sent as well and
        // makes no difference to the expected members.
        auto r = propfind("/dav/d/", depth, {}, {{"x-litmus", "1"}});
        ASSERT_EQ(r.status, 207u);
        std::vector<std::string> hrefs;
        for (auto const& [h, f] : parse_multistatus(r.body)) hrefs.push_back(h);
        std::vector<std::string> expected = {"/dav/d/", "/dav/d/real.txt", "/dav/d/sub/"};
        // Appending keeps the list in the map's order, because /dav/d/sub/ is a prefix of the new
        // entry and so sorts before it.
        if (depth == "infinity") expected.push_back("/dav/d/sub/inner.txt");
        EXPECT_EQ(hrefs, expected);
    }
}

// The order of the names is checked as well as the set: f.order keeps them as they appear in the
// document, so a missing, extra, repeated or moved name fails the comparison.
TEST_F(PropfindTest, PropertySetsInTheirFixedOrder) {
    write("f.txt", "hello");
    std::vector<std::string> const allprop = {
        "DAV: creationdate",  "DAV: getcontentlength", "DAV: getcontenttype", "DAV: getetag",
        "DAV: getlastmodified", "DAV: lockdiscovery",  "DAV: resourcetype",   "DAV: supportedlock"};
    // The Windows set is allprop followed by four Win32 names. creationdate thus stays first in
    // both lists, which the erase further down relies on.
    std::vector<std::string> allprop_ms = allprop;
    for (auto n : {"Win32CreationTime", "Win32FileAttributes", "Win32LastAccessTime", "Win32LastModifiedTime"})
        allprop_ms.push_back(std::string("urn:schemas-microsoft-com: ") + n);
    // propname lists names whether or not the resource has a value for them: displayname and
    // quota-used-bytes appear here for a file, although asking for them by name on a file gives
    // 404.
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
    // The Win32 names are added for a User-Agent that spells Microsoft-WebDAV with capitals; the
    // lower-case spelling gets the plain set. A prefix is declared on the root where the answer
    // uses its namespace: Z for the Windows set, Z and A for propname.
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
        // Checked before indexing, since operator[] would insert an empty Found for an absent href
        // and hide the real cause behind later failures.
        ASSERT_EQ(found.count("/dav/f.txt"), 1u) << r.body;
        auto const& f = found["/dav/f.txt"];
        // A copy, because the expected list may have to lose creationdate, its first entry. The
        // propname list stays whole, as it does not depend on a value being recorded.
        auto expected = c.names;
        // creationdate is reported only where the file system records a birth time.
        if (c.names != propname && !f.status.count("DAV: creationdate")) expected.erase(expected.begin());
        EXPECT_EQ(f.order, expected);
        for (auto const& [n, s] : f.status) EXPECT_EQ(s, 200u) << n;
        // Cuts the body at the first > after the start of the multistatus tag, so that a namespace
        // declared on an inner element does not count.
        auto root_line = r.body.substr(0, r.body.find('>', r.body.find("<D:multistatus")));
        EXPECT_EQ(root_line.find("xmlns:Z=") != std::string::npos, c.declares_z) << root_line;
        EXPECT_EQ(root_line.find("xmlns:A=") != std::string::npos, c.declares_a) << root_line;
    }
}

// Asks each resource for the same names and checks both halves of the answer: a property with a
// value arrives with 200 and that value, any other with 404. Values that depend on the file are
// computed from stat() instead of being written down.
TEST_F(PropfindTest, NamedPropertiesAndTheirValues) {
    write("f.txt", "hello");
    write(".hidden", "");
    write("run.sh", "#!/bin/sh\n");
    // write() creates files without an execute bit, so it is added here for executable to read T;
    // f.txt keeps none and reads F.
    fs::permissions(root_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directory(root_ / "dir");

    // Eleven names from four namespaces, the number that the size of f.order is compared with
    // below. A name added here has to be counted there too.
    std::string const body = R"(<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:" xmlns:A="http://apache.org/dav/props/" xmlns:x="http://example.com/x">
<D:prop><D:getcontentlength/><D:getcontenttype/><D:getetag/><D:resourcetype/><D:displayname/>
<D:quota-used-bytes/><Z:Win32FileAttributes/><A:executable/><x:color/><D:getlastmodified/><Z:Win32LastModifiedTime/></D:prop>
</D:propfind>)";

    // Rebuilds the expected entity tag: inode, size and modification time in microseconds, in hex
    // and joined by dashes, with the double quotes as part of the value. A directory's tag leaves
    // the size out. A file with inode 16, size 5 and a time of 1.0005 s has the tag "10-5-f4434".
    auto etag_of = [&](std::string const& rel, bool dir) {
        struct stat st {};
        ::stat((root_ / rel).c_str(), &st);
        // The integer division drops whatever is below a microsecond: 1 s and 500999 ns give
        // 1000500.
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
        // Broken down in UTC, as the literal GMT in the format requires; the fraction of a second
        // is lost, since the date has whole seconds.
        gmtime_r(&st.st_mtim.tv_sec, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        return std::string(buf);
    };

    struct Case {
        std::string target;
        // Kept apart from the target because a collection asked for as /dav/dir is answered as
        // /dav/dir/.
        std::string href;
        std::map<std::string, std::string> ok;   // 200 with this value
        std::vector<std::string> missing;         // 404
    };
    // etag_of() and http_date_of() run while this table is built, so the files must be in their
    // final state by now. A later write would change the reported time, and so would a new entry
    // in dir.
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
    // Copied out, because the map returned by parse_multistatus() is a temporary. The table above
    // compares text alone, which would not show a child element, hence the look at the element
    // itself.
    auto f = parse_multistatus(r.body)["/dav/dir/"];
    ASSERT_EQ(f.element.count("DAV: resourcetype"), 1u);
    EXPECT_NE(f.element["DAV: resourcetype"].find("DAV:", "collection"), nullptr);
}

// getetag is already part of allprop, so including it again must not report it twice. displayname
// has no value on this file and comes back as 404 rather than being left out.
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
    // Holds the characters that matter in a URL path, a literal percent sign and one two-byte
    // UTF-8 character.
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
        // Bytes of 0x80 and above fail this test whether char is signed (they are negative) or
        // unsigned (they exceed 0x7e), so raw UTF-8 cannot slip through.
        EXPECT_TRUE(ch > 0x20 && ch < 0x7f) << child;
        EXPECT_EQ(std::string_view(" #?").find(ch), std::string_view::npos) << child;
    }
    EXPECT_NE(child.find("%C3%A9"), std::string::npos) << child;
    // The percent sign of the name must itself be encoded, or decoding the href would not give the
    // name back. Whether + is encoded is left open.
    EXPECT_NE(child.find("%25"), std::string::npos) << child;
    // The href names the same file again.
    auto again = propfind(child, "0");
    ASSERT_EQ(again.status, 207u) << child;
    // The round trip must be stable: the answer names the resource by the very href that was sent.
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
    // Each body is at fault in one way, so the status shows which check refused it. Bytes that are
    // not UTF-8 get 415 instead of 400. The oversized body is well formed, with 1048576 spaces
    // plus its tags, so its length alone earns the 413. The last case sends an empty body, which
    // is valid and means allprop, so its 404 comes from the target.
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

} // namespace

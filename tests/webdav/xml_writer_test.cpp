#include "webdav/xml_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace webdav::xml;

TEST(XmlWriter, EscapesTextAndAttributes) {
    struct Case {
        char const* name;
        std::string input;
        std::string text;
        std::string attribute;
    };
    Case const cases[] = {
        {"markup", "<a href=\"x\">&amp;</a>", "&lt;a href=\"x\"&gt;&amp;amp;&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
        {"white space", "a\tb\nc\rd", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
        {"control character", std::string("a\x01", 2) + "b", "a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
        {"utf-8 untouched", "\xC3\xA9'", "\xC3\xA9'", "\xC3\xA9'"},
        // Long values are scanned eight bytes at a time: specials past the first
        // blocks, at a block's last byte, and in the tail after the last block.
        {"special after plain blocks", "abcdefghijklmnop&qr", "abcdefghijklmnop&amp;qr", "abcdefghijklmnop&amp;qr"},
        {"special at a block's end", "abcdefg<hijklmn>", "abcdefg&lt;hijklmn&gt;", "abcdefg&lt;hijklmn&gt;"},
        {"quote and tab in the second block", "abcdefghij\"k\tlmnop", "abcdefghij\"k\tlmnop",
         "abcdefghij&quot;k&#9;lmnop"},
        {"control character in the tail", std::string("abcdefghijk\x1f", 12), "abcdefghijk\xEF\xBF\xBD",
         "abcdefghijk\xEF\xBF\xBD"},
        {"long utf-8", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC&", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC&amp;",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC&amp;"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string t, a;
        append_text(t, c.input);
        append_attribute(a, c.input);
        EXPECT_EQ(t, c.text);
        EXPECT_EQ(a, c.attribute);
    }
}

TEST(XmlWriter, DeclaresZAndAOnlyWhenUsed) {
    struct Case {
        char const* name;
        std::string_view ns;
        std::string root;
    };
    Case const cases[] = {
        {"dav only", dav_ns, "<D:multistatus xmlns:D=\"DAV:\">\n"},
        {"microsoft", ms_ns, "<D:multistatus xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">\n"},
        {"apache", apache_ns, "<D:multistatus xmlns:D=\"DAV:\" xmlns:A=\"http://apache.org/dav/props/\">\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Multistatus ms;
        ms.begin_response("/dav/a");
        ms.begin_propstat();
        ms.writer().empty(c.ns, "x");
        ms.end_propstat(200);
        ms.end_response();
        auto doc = ms.finish();
        EXPECT_EQ(doc.substr(0, doc.find('\n') + 1), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
        auto second = doc.substr(doc.find('\n') + 1);
        EXPECT_EQ(second.substr(0, c.root.size()), c.root);
        // Each known namespace is declared at most once, on the root.
        EXPECT_EQ(doc.find("xmlns:Z", doc.find("xmlns:Z") + 1), std::string::npos);
    }
}

// Responses written in parts (on other threads, say) and finished as pieces make
// the same document as one writer, including root declarations that only a part
// needed and generated prefixes inside parts.
TEST(XmlWriter, PiecesJoinToTheSingleDocument) {
    auto write = [](Multistatus& ms, std::string_view href, std::string_view ns) {
        ms.begin_response(href);
        ms.begin_propstat();
        ms.writer().text_element(ns, "p", "v&");
        ms.end_propstat(200);
        ms.end_response();
    };
    struct Response {
        std::string href;
        std::string_view ns;
    };
    std::vector<Response> const all = {
        {"/dav/", dav_ns}, {"/dav/a", "urn:other"}, {"/dav/b", ms_ns}, {"/dav/c", apache_ns}, {"/dav/d", "urn:other"}};

    Multistatus one;
    for (auto const& r : all) write(one, r.href, r.ns);
    std::string expected = one.finish();

    Multistatus self, first, second;
    write(self, all[0].href, all[0].ns);
    write(first, all[1].href, all[1].ns);
    write(first, all[2].href, all[2].ns);
    write(second, all[3].href, all[3].ns);
    write(second, all[4].href, all[4].ns);
    std::vector<Multistatus*> parts = {&first, &second};
    auto pieces = self.finish_pieces(parts);
    std::string joined;
    for (auto const& p : pieces) joined += p;
    EXPECT_EQ(joined, expected);
    EXPECT_NE(expected.find("xmlns:Z="), std::string::npos);
    EXPECT_NE(expected.find("xmlns:A="), std::string::npos);
    EXPECT_NE(expected.find("xmlns:ns1=\"urn:other\""), std::string::npos);
}

TEST(XmlWriter, MultistatusShape) {
    Multistatus ms;
    ms.begin_response("/dav/a%20b");
    ms.begin_propstat();
    ms.writer().text_element(dav_ns, "getcontentlength", "5");
    ms.end_propstat(200);
    ms.begin_propstat();
    ms.writer().empty(dav_ns, "displayname");
    ms.end_propstat(404);
    ms.end_response();
    ms.begin_response("/dav/c&d");
    ms.status(424);
    ms.end_response();
    EXPECT_EQ(ms.finish(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<D:multistatus xmlns:D=\"DAV:\">\n"
              "<D:response><D:href>/dav/a%20b</D:href>"
              "<D:propstat><D:prop><D:getcontentlength>5</D:getcontentlength></D:prop>"
              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
              "<D:propstat><D:prop><D:displayname/></D:prop>"
              "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>\n"
              "<D:response><D:href>/dav/c&amp;d</D:href>"
              "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:response>\n"
              "</D:multistatus>\n");
}

TEST(XmlWriter, UnknownNamespacesGetPrefixesDeclaredWhereUsed) {
    Writer w;
    w.empty("http://example.com/a", "one");
    w.start("http://example.com/a", "outer");
    w.empty("http://example.com/a", "inner");   // reuses the prefix in scope
    w.empty("http://example.com/b", "other");   // needs a new one
    w.end();
    w.empty("", "bare");
    auto doc = w.finish("prop");
    EXPECT_NE(doc.find("<ns1:one xmlns:ns1=\"http://example.com/a\"/>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<ns1:outer xmlns:ns1=\"http://example.com/a\"><ns1:inner/>"
                       "<ns2:other xmlns:ns2=\"http://example.com/b\"/></ns1:outer>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<bare/>"), std::string::npos) << doc;
    // The output reads back with the same namespaces.
    auto back = parse(doc);
    ASSERT_TRUE(back) << back.error().message();
    auto els = back->elements();
    ASSERT_EQ(els.size(), 3u);
    EXPECT_TRUE(els[1]->elements()[1]->is("http://example.com/b", "other"));
    EXPECT_TRUE(els[2]->is("", "bare"));
}

TEST(XmlWriter, CopyRoundTripsAParsedSubtree) {
    auto in = parse(R"(<owner xmlns="DAV:" xmlns:x="urn:x"><href>mailto:a&amp;b</href> <x:n x:k="v&quot;" k2="w">t</x:n><e xml:lang="en"/></owner>)");
    ASSERT_TRUE(in);
    Writer w;
    w.copy(*in);
    auto doc = w.finish("prop");
    auto out = parse(doc);
    ASSERT_TRUE(out) << doc;
    auto const* owner = out->find("DAV:", "owner");
    ASSERT_NE(owner, nullptr) << doc;
    EXPECT_EQ(owner->text, in->text);
    auto els = owner->elements();
    ASSERT_EQ(els.size(), 3u);
    EXPECT_TRUE(els[0]->is("DAV:", "href"));
    EXPECT_EQ(els[0]->text, "mailto:a&b");
    EXPECT_TRUE(els[1]->is("urn:x", "n"));
    ASSERT_EQ(els[1]->attributes.size(), 2u);
    EXPECT_EQ(els[1]->attributes[0].ns, "urn:x");
    EXPECT_EQ(els[1]->attributes[0].value, "v\"");
    EXPECT_EQ(els[1]->attributes[1].ns, "");
    EXPECT_EQ(els[1]->text, "t");
    EXPECT_NE(doc.find("xml:lang=\"en\""), std::string::npos) << doc;
}

} // namespace

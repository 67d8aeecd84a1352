/*
 * Checks the XML writer by comparing its output with literal text and by parsing it back with the
 * reader. Writer produces elements and picks namespace prefixes; Multistatus builds WebDAV
 * responses on top of it, in the order begin_response, then propstat groups or a status, then
 * end_response, and finish or finish_pieces closes the document. Root declarations depend on what
 * was written, so the document is put together at the end. A Namespaces collection, filled
 * beforehand and passed by pointer, moves the declarations of request namespaces to the root.
 */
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
    // Attributes escape tab and line feed because a parser turns raw ones into spaces; text may
    // keep them. A carriage return is escaped in both, since a parser would read a raw one as a
    // line feed. XML 1.0 has no way to write most control characters, so U+FFFD (EF BF BD)
    // replaces them. The literals are split before "b" because b is a hex digit and would join the
    // escape. For the blocks of eight: '<' and '>' sit at indexes 7 and 15, the quote and tab at
    // 10 and 12, and the 0x1f at 11 of 12 bytes, in the tail.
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
        // Runs up to the '>' and line feed, so a declaration too many fails the comparison as well
        // as a missing one.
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
        // Without a line feed, find gives npos and npos + 1 wraps to 0, so this compares an empty
        // string and fails without throwing.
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
    // "urn:other" comes twice, and the split below puts one in each part. Both must get ns1: a
    // generated prefix is free again once its element ends, so a single writer numbers them just
    // as two separate ones do.
    std::vector<Response> const all = {
        {"/dav/", dav_ns}, {"/dav/a", "urn:other"}, {"/dav/b", ms_ns}, {"/dav/c", apache_ns}, {"/dav/d", "urn:other"}};

    Multistatus one;
    for (auto const& r : all) write(one, r.href, r.ns);
    std::string expected = one.finish();

    // self holds only a DAV: response, yet its root has to declare Z for first and A for second.
    // This is why the parts are handed over before the opening tag is produced.
    Multistatus self, first, second;
    write(self, all[0].href, all[0].ns);
    write(first, all[1].href, all[1].ns);
    write(first, all[2].href, all[2].ns);
    write(second, all[3].href, all[3].ns);
    write(second, all[4].href, all[4].ns);
    // The order here is the order in the document; self comes before them.
    std::vector<Multistatus*> parts = {&first, &second};
    auto pieces = self.finish_pieces(parts);
    std::string joined;
    for (auto const& p : pieces) joined += p;
    EXPECT_EQ(joined, expected);
    // Equality alone would also hold if both forms lacked these declarations.
    EXPECT_NE(expected.find("xmlns:Z="), std::string::npos);
    EXPECT_NE(expected.find("xmlns:A="), std::string::npos);
    EXPECT_NE(expected.find("xmlns:ns1=\"urn:other\""), std::string::npos);
}

TEST(XmlWriter, MultistatusShape) {
    Multistatus ms;
    // The href arrives already percent-encoded: %20 goes out as it is, and only XML escaping is
    // applied, as the & of the second response shows.
    ms.begin_response("/dav/a%20b");
    ms.begin_propstat();
    ms.writer().text_element(dav_ns, "getcontentlength", "5");
    ms.end_propstat(200);
    // One response can hold several propstat groups, one for each status, and the status is given
    // when the group ends.
    ms.begin_propstat();
    ms.writer().empty(dav_ns, "displayname");
    ms.end_propstat(404);
    ms.end_response();
    ms.begin_response("/dav/c&d");
    // A status for the whole resource takes the place of the propstat groups.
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
    // This element is closed at once, so ns1 goes out of scope and outer below can take it again.
    w.empty("http://example.com/a", "one");
    w.start("http://example.com/a", "outer");
    w.empty("http://example.com/a", "inner");   // reuses the prefix in scope
    w.empty("http://example.com/b", "other");   // needs a new one
    w.end();
    // No namespace means no prefix, which works because the root declares no default namespace
    // that would capture the name.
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
    // elements()[1] of outer is other, whose ns2 was declared on the element itself.
    EXPECT_TRUE(els[1]->elements()[1]->is("http://example.com/b", "other"));
    EXPECT_TRUE(els[2]->is("", "bare"));
}

// Namespaces collected from a request are declared once, on the document element,
// however many elements use them, also when the document is finished in pieces;
// a namespace that was not collected still gets a prefix of its own, which never
// hides a collected one.
TEST(XmlWriter, CollectedNamespacesAreDeclaredOnceOnTheRoot) {
    Namespaces ns;
    for (std::string_view n : {"urn:a", "DAV:", "", "urn:schemas-microsoft-com:", "urn:b", "urn:a",
                               "http://www.w3.org/XML/1998/namespace"})
        ns.add(n);
    // Of seven names two remain: DAV: and the Microsoft namespace have fixed prefixes, the xml
    // namespace is built in, the empty one needs none, and the second "urn:a" is a duplicate.
    // Numbers follow first appearance.
    ASSERT_EQ(ns.size(), 2u);
    ASSERT_NE(ns.prefix("urn:a"), nullptr);
    EXPECT_EQ(*ns.prefix("urn:a"), "ns1");
    EXPECT_EQ(*ns.prefix("urn:b"), "ns2");
    // Null tells that the collection holds no prefix for this namespace.
    EXPECT_EQ(ns.prefix("DAV:"), nullptr);

    auto write = [](Multistatus& ms, std::string const& href) {
        ms.begin_response(href);
        ms.begin_propstat();
        ms.writer().empty("urn:a", "x");
        ms.writer().empty("urn:b", "y");
        // Takes ns3, since ns1 and ns2 are in scope from the root. Had it reused ns1, the inner
        // element below would land in the wrong namespace.
        ms.writer().start("urn:c", "z");   // not collected
        ms.writer().empty("urn:a", "inner");
        ms.writer().end();
        ms.end_propstat(404);
        ms.end_response();
    };
    Multistatus one(0, &ns);
    for (int i = 0; i < 3; ++i) write(one, "/dav/" + std::to_string(i));
    std::string doc = one.finish();
    EXPECT_NE(doc.find("<D:multistatus xmlns:D=\"DAV:\" xmlns:ns1=\"urn:a\" xmlns:ns2=\"urn:b\">\n"),
              std::string::npos)
        << doc;
    // First and last occurrence being the same means there is exactly one; the check above already
    // ruled out none.
    EXPECT_EQ(doc.find("urn:a"), doc.rfind("urn:a")) << doc;
    EXPECT_EQ(doc.find("urn:b"), doc.rfind("urn:b")) << doc;
    EXPECT_NE(doc.find("<ns3:z xmlns:ns3=\"urn:c\"><ns1:inner/></ns3:z>"), std::string::npos) << doc;
    auto back = parse(doc);
    ASSERT_TRUE(back) << doc;
    // Takes the last of the three responses, so the root declarations are shown to reach the end
    // of the document.
    auto const* prop = back->elements().at(2)->find("DAV:", "propstat")->find("DAV:", "prop");
    auto els = prop->elements();
    ASSERT_EQ(els.size(), 3u);
    EXPECT_TRUE(els[0]->is("urn:a", "x"));
    EXPECT_TRUE(els[1]->is("urn:b", "y"));
    EXPECT_TRUE(els[2]->is("urn:c", "z"));
    EXPECT_TRUE(els[2]->elements().at(0)->is("urn:a", "inner"));

    // In pieces: the same bytes.
    Multistatus self(0, &ns), part(0, &ns);
    write(self, "/dav/0");
    write(part, "/dav/1");
    write(part, "/dav/2");
    std::vector<Multistatus*> parts = {&part};
    std::string joined;
    for (auto const& p : self.finish_pieces(parts)) joined += p;
    EXPECT_EQ(joined, doc);
}

// A copied subtree is never much larger than the markup it was read from: text
// full of markup characters goes out as CDATA, an attribute value full of one kind
// of quote in the other kind.
TEST(XmlWriter, CopyStaysCloseToTheSourceSize) {
    struct Case {
        char const* name;
        std::string inner;      // inside <o xmlns="urn:o" xmlns:x="urn:x">...</o>
        std::string expected;   // a piece the copy holds
    };
    std::string many_lt;
    // 50 characters take 200 bytes as &lt; but 62 as CDATA, whose markers add 12.
    for (int i = 0; i < 50; ++i) many_lt += "&lt;";
    // The row with two escapes grows by only 7 bytes, less than the CDATA markers would add. "]]>"
    // cannot stand inside a section, so it is divided between two. A carriage return rules CDATA
    // out: a raw one would be read back as a line feed, and references do not work there.
    // Attribute values take the delimiter that needs fewer escapes: two double quotes and one
    // apostrophe go in apostrophes with one &apos;, and a tie goes to double quotes.
    Case const cases[] = {
        {"plain text", "hello", ">hello<"},
        {"a few escapes stay escapes", "a &lt; b &amp; c", ">a &lt; b &amp; c<"},
        {"escaped markup becomes CDATA", many_lt, "<![CDATA[" + std::string(50, '<') + "]]>"},
        {"CDATA stays CDATA", "<![CDATA[" + std::string(50, '&') + "]]>", "<![CDATA[" + std::string(50, '&') + "]]>"},
        {"a section end is split", "<![CDATA[" + std::string(40, '<') + "]]]]><![CDATA[>]]>",
         "<![CDATA[" + std::string(40, '<') + "]]]]><![CDATA[>]]>"},
        {"carriage return keeps escapes", "&#13;" + many_lt, "&#13;&lt;"},
        {"double quotes in apostrophes", R"(<x:e x:v='"""'/>)", R"(ns2:v='"""')"},
        {"apostrophes in double quotes", R"(<x:e x:v="'''"/>)", R"(ns2:v="'''")"},
        {"more double quotes than apostrophes", R"(<x:e x:v='""&apos;'/>)", R"(ns2:v='""&apos;')"},
        {"as many of each", R"(<x:e x:v='"&apos;'/>)", R"(ns2:v="&quot;'")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const source = R"(<o xmlns="urn:o" xmlns:x="urn:x">)" + c.inner + "</o>";
        auto in = parse(source);
        ASSERT_TRUE(in) << source;
        Namespaces ns;
        // Collected before the writer exists, which makes urn:o ns1 and urn:x ns2; the source's
        // own prefix x is not kept.
        ns.add_all(*in);
        // Use counts, not declaration: the source always declares urn:x, but only the rows with an
        // x:e element add it.
        EXPECT_EQ(ns.size(), c.inner.starts_with("<x:") ? 2u : 1u);
        Writer w(0, &ns);
        w.copy(*in);
        auto doc = w.finish("prop");
        EXPECT_NE(doc.find(c.expected), std::string::npos) << doc;
        auto out = parse(doc);
        ASSERT_TRUE(out) << doc;
        auto const* o = out->find("urn:o", "o");
        ASSERT_NE(o, nullptr) << doc;
        EXPECT_EQ(o->text, in->text);
        ASSERT_EQ(o->elements().size(), in->elements().size());
        for (std::size_t i = 0; i < o->elements().size(); ++i) {
            auto const& a = o->elements()[i]->attributes;
            auto const& b = in->elements()[i]->attributes;
            // Equal sizes are required before the loop indexes both lists with j.
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t j = 0; j < a.size(); ++j) EXPECT_EQ(a[j].value, b[j].value);
        }
    }
}

TEST(XmlWriter, CopyRoundTripsAParsedSubtree) {
    auto in = parse(R"(<owner xmlns="DAV:" xmlns:x="urn:x"><href>mailto:a&amp;b</href> <x:n x:k="v&quot;" k2="w">t</x:n><e xml:lang="en"/></owner>)");
    ASSERT_TRUE(in);
    // No collection this time, so prefixes are made up and declared where the copy needs them.
    Writer w;
    w.copy(*in);
    auto doc = w.finish("prop");
    auto out = parse(doc);
    ASSERT_TRUE(out) << doc;
    auto const* owner = out->find("DAV:", "owner");
    ASSERT_NE(owner, nullptr) << doc;
    // The owner's own text is the single space between href and x:n, so white space between
    // elements has to survive the copy.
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
    // The xml prefix is bound by the XML standard itself and must stay as it is instead of getting
    // a generated one.
    EXPECT_NE(doc.find("xml:lang=\"en\""), std::string::npos) << doc;
}

} // namespace

/*
 * Feeds literal documents to the XML reader and checks either the error it gives or the element
 * tree it builds. parse takes a whole document and returns a result holding the root element or an
 * error code; parse_body wraps it for request bodies, where blank input is a success without a
 * tree. The tests cover refusals and limits first, then namespaces, then the order of text and
 * elements, and last the blank body.
 */
#include "webdav/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using webdav::xml::Element;
using webdav::xml::XmlError;

TEST(XmlReader, RefusesWhatABodyNeverNeeds) {
    // Both strings are well formed, so depth is the one thing that can refuse the first: the limit
    // lies between 64 and 65 open elements.
    std::string deep;
    for (int i = 0; i < 65; ++i) deep += "<a>";
    for (int i = 0; i < 65; ++i) deep += "</a>";
    std::string just_deep_enough;
    for (int i = 0; i < 64; ++i) just_deep_enough += "<a>";
    for (int i = 0; i < 64; ++i) just_deep_enough += "</a>";

    struct Case {
        char const* name;
        std::string body;
        bool ok;
        // Read only when ok is false; accepted rows leave it value-initialised.
        XmlError error;
    };
    // The tags <a> and </a> take 7 bytes, so 1048576 - 7 filler bytes make exactly 1 MiB and one
    // more goes over. In the latin-1 row, E9 opens a three-byte UTF-8 sequence but is followed by
    // 't', which cannot continue it. An entity without a DOCTYPE is merely malformed, while a
    // DOCTYPE is refused even when it declares nothing.
    Case const cases[] = {
        {"plain propfind", R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)", true, {}},
        {"doctype", R"(<?xml version="1.0"?><!DOCTYPE propfind><propfind xmlns="DAV:"/>)", false,
         XmlError::forbidden_declaration},
        {"internal entity", R"(<!DOCTYPE p [<!ENTITY x "boom">]><p xmlns="DAV:">&x;</p>)", false,
         XmlError::forbidden_declaration},
        {"billion laughs",
         R"(<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><l>&b;</l>)", false,
         XmlError::forbidden_declaration},
        {"external entity", R"(<!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]><p>&x;</p>)", false,
         XmlError::forbidden_declaration},
        {"undeclared entity", "<p>&x;</p>", false, XmlError::malformed},
        {"65 levels", deep, false, XmlError::too_deep},
        {"64 levels", just_deep_enough, true, {}},
        {"unclosed", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", false, XmlError::malformed},
        {"unbound prefix", "<D:propfind/>", false, XmlError::malformed},
        {"text only", "hello", false, XmlError::malformed},
        {"two roots", "<a/><b/>", false, XmlError::malformed},
        {"latin-1 bytes", "<a>\xE9t\xE9</a>", false, XmlError::not_utf8},
        {"utf-8 text", "<a>\xC3\xA9t\xC3\xA9</a>", true, {}},
        {"exactly 1 MiB", "<a>" + std::string(1048576 - 7, 'x') + "</a>", true, {}},
        {"one byte over 1 MiB", "<a>" + std::string(1048576 - 6, 'x') + "</a>", false, XmlError::body_too_large},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = webdav::xml::parse(c.body);
        // Has to stop the test on a mismatch, because the next check reads r.error(), which exists
        // only after a failed parse.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error(), make_error_code(c.error));
        }
    }
}

TEST(XmlReader, ResolvesNamespacesWhateverThePrefix) {
    auto r = webdav::xml::parse(R"(<?xml version="1.0" encoding="utf-8"?>
<propfind xmlns="DAV:" xmlns:x="http://example.com/ns">
  <prop><getetag/><x:color a="1" x:b="2"/><plain xmlns=""/></prop>
</propfind>)");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is("DAV:", "propfind"));
    auto const* prop = r->find("DAV:", "prop");
    ASSERT_NE(prop, nullptr);
    auto els = prop->elements();
    ASSERT_EQ(els.size(), 3u);
    EXPECT_TRUE(els[0]->is("DAV:", "getetag"));
    EXPECT_TRUE(els[1]->is("http://example.com/ns", "color"));
    ASSERT_EQ(els[1]->attributes.size(), 2u);
    // A default namespace does not apply to attributes: a without a prefix has no namespace,
    // although elements without one are in DAV: here.
    EXPECT_EQ(els[1]->attributes[0].ns, "");
    EXPECT_EQ(els[1]->attributes[0].name, "a");
    EXPECT_EQ(els[1]->attributes[1].ns, "http://example.com/ns");
    EXPECT_EQ(els[1]->attributes[1].name, "b");
    // xmlns="" switches the default namespace off for this element.
    EXPECT_TRUE(els[2]->is("", "plain"));
    // The same local name in another namespace is a different element.
    EXPECT_EQ(r->find("http://example.com/ns", "prop"), nullptr);
}

TEST(XmlReader, KeepsMixedContentInOrder) {
    auto r = webdav::xml::parse("<o xmlns='DAV:'>a &amp; <href>h</href> b<![CDATA[<c>]]></o>");
    ASSERT_TRUE(r);
    // text joins the element's own text and leaves out that of child elements: "a & " and " b<c>"
    // meet with two spaces, and the "h" of href is absent.
    EXPECT_EQ(r->text, "a &  b<c>");
    // The entity and the CDATA section merge into the text next to them, so there are three
    // children and not five or more.
    ASSERT_EQ(r->children.size(), 3u);
    EXPECT_EQ(r->children[0].text, "a & ");
    EXPECT_TRUE(r->children[1].is("DAV:", "href"));
    EXPECT_EQ(r->children[1].text, "h");
    EXPECT_EQ(r->children[2].text, " b<c>");
}

TEST(XmlReader, BlankBodyIsNoDocument) {
    struct Case {
        char const* name;
        std::string body;
        bool ok;
        bool has_tree;
    };
    Case const cases[] = {
        {"empty", "", true, false},
        {"blank", " \r\n\t", true, false},
        {"element", "<a/>", true, true},
        {"garbage", "<a>", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = webdav::xml::parse_body(c.body);
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            // Two layers: r.has_value() says that parsing succeeded, r->has_value() that there was
            // a document at all.
            EXPECT_EQ(r->has_value(), c.has_tree);
        }
    }
}

} // namespace

#include "webdav/xml_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using webdav::xml::Element;
using webdav::xml::XmlError;

TEST(XmlReader, RefusesWhatABodyNeverNeeds) {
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
        XmlError error;
        unsigned status;
    };
    Case const cases[] = {
        {"plain propfind", R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)", true, {}, 0},
        {"doctype", R"(<?xml version="1.0"?><!DOCTYPE propfind><propfind xmlns="DAV:"/>)", false,
         XmlError::forbidden_declaration, 400},
        {"internal entity", R"(<!DOCTYPE p [<!ENTITY x "boom">]><p xmlns="DAV:">&x;</p>)", false,
         XmlError::forbidden_declaration, 400},
        {"billion laughs",
         R"(<!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><l>&b;</l>)", false,
         XmlError::forbidden_declaration, 400},
        {"external entity", R"(<!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]><p>&x;</p>)", false,
         XmlError::forbidden_declaration, 400},
        {"undeclared entity", "<p>&x;</p>", false, XmlError::malformed, 400},
        {"65 levels", deep, false, XmlError::too_deep, 400},
        {"64 levels", just_deep_enough, true, {}, 0},
        {"unclosed", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", false, XmlError::malformed, 400},
        {"unbound prefix", "<D:propfind/>", false, XmlError::malformed, 400},
        {"text only", "hello", false, XmlError::malformed, 400},
        {"two roots", "<a/><b/>", false, XmlError::malformed, 400},
        {"latin-1 bytes", "<a>\xE9t\xE9</a>", false, XmlError::not_utf8, 415},
        {"utf-8 text", "<a>\xC3\xA9t\xC3\xA9</a>", true, {}, 0},
        {"too large", "<a>" + std::string(webdav::xml::body_limit, 'x') + "</a>", false, XmlError::body_too_large, 413},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = webdav::xml::parse(c.body);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!c.ok) {
            EXPECT_EQ(r.error(), make_error_code(c.error));
            EXPECT_EQ(webdav::xml::xml_error_status(r.error()), c.status);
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
    EXPECT_EQ(els[1]->attributes[0].ns, "");
    EXPECT_EQ(els[1]->attributes[0].name, "a");
    EXPECT_EQ(els[1]->attributes[1].ns, "http://example.com/ns");
    EXPECT_EQ(els[1]->attributes[1].name, "b");
    EXPECT_TRUE(els[2]->is("", "plain"));
    // The same local name in another namespace is a different element.
    EXPECT_EQ(r->find("http://example.com/ns", "prop"), nullptr);
}

TEST(XmlReader, KeepsMixedContentInOrder) {
    auto r = webdav::xml::parse("<o xmlns='DAV:'>a &amp; <href>h</href> b<![CDATA[<c>]]></o>");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "a &  b<c>");
    ASSERT_EQ(r->children.size(), 3u);
    EXPECT_EQ(r->children[0].text, "a & ");
    EXPECT_TRUE(r->children[1].is("DAV:", "href"));
    EXPECT_EQ(r->children[1].text, "h");
    EXPECT_EQ(r->children[2].text, " b<c>");
}

// A reader that claims a huge length but would hand out bytes forever.
class EndlessReader final : public util::BodyReader {
public:
    explicit EndlessReader(std::optional<std::uint64_t> declared) : declared_(declared) {}
    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) override {
        std::fill(buf.begin(), buf.end(), ' ');
        total += buf.size();
        co_return buf.size();
    }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }
    std::uint64_t total = 0;

private:
    std::optional<std::uint64_t> declared_;
};

template <class F>
auto run(F f) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, f(), boost::asio::use_future);
    io.run();
    return fut.get();
}

TEST(XmlReader, ReadBodyStopsAtTheLimit) {
    // Declared too large: refused before reading a byte.
    EndlessReader declared(std::uint64_t{2} << 20);
    auto r1 = run([&] { return webdav::xml::read_body(declared); });
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error(), make_error_code(XmlError::body_too_large));
    EXPECT_EQ(declared.total, 0u);

    // Undeclared (chunked) and endless: reading stops just past the limit.
    EndlessReader chunked(std::nullopt);
    auto r2 = run([&] { return webdav::xml::read_body(chunked); });
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), make_error_code(XmlError::body_too_large));
    EXPECT_LE(chunked.total, webdav::xml::body_limit + 64 * 1024);
}

TEST(XmlReader, ReadBodyTreatsBlankAsEmpty) {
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
        util::StringBodyReader reader(c.body);
        auto r = run([&] { return webdav::xml::read_body(reader); });
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->has_value(), c.has_tree);
        }
    }
}

} // namespace

/*
 * Table tests for turning request targets and Destination values into path segments below the /dav
 * mount, and segments back into hrefs. The two directions are tied together: an href built from
 * segments has to resolve to the same segments again. Rows call the path functions directly, with
 * no engine or storage, and get either a path or an error code. The code depends on the entry
 * point: a path outside the mount is outside_mount as a target but other_server as a Destination.
 */
#include "webdav/resource_path.hpp"

#include <gtest/gtest.h>

using namespace webdav;

namespace {

// The rows pin down how the steps interact. Query and fragment are cut first, so the dots in
// "/dav/a.txt?x=/../..#y" never climb. An encoded slash is refused, not taken as a separator,
// while "%2e%2e" climbs just like "..". In "/dav/a/../../etc/passwd" the first ".." removes "a"
// and the second finds nothing left to remove, hence above_root.
TEST(ResolveTarget, Table) {
    struct Case {
        char const* name;
        // A std::string because one row holds a NUL: it passes the length 8, as a plain literal
        // would end at "/dav/a".
        std::string target;
        bool ok;
        std::vector<std::string> segments;
        bool slash;
        // Read only where ok is false; {} fills the other rows.
        PathError error;
    };
    Case const cases[] = {
        {"bare prefix is the root", "/dav", true, {}, false, {}},
        {"prefix slash", "/dav/", true, {}, true, {}},
        {"plain file", "/dav/notes/a.md", true, {"notes", "a.md"}, false, {}},
        {"collection slash", "/dav/docs/", true, {"docs"}, true, {}},
        {"query and fragment cut", "/dav/a.txt?x=/../..#y", true, {"a.txt"}, false, {}},
        {"fragment cut", "/dav/a#b/../../..", true, {"a"}, false, {}},
        {"empty and dot segments dropped", "/dav//a/./b//", true, {"a", "b"}, true, {}},
        {"dotdot removes one", "/dav/a/b/../c", true, {"a", "c"}, false, {}},
        {"dotdot to the root", "/dav/a/..", true, {}, false, {}},
        {"percent decoding", "/dav/h%C3%A9llo%20w%23rld%25", true, {"h\xC3\xA9llo w#rld%"}, false, {}},
        {"plus stays plus", "/dav/a+b", true, {"a+b"}, false, {}},
        {"dotdot above root", "/dav/..", false, {}, false, PathError::above_root},
        {"dotdot above root deeper", "/dav/a/../../etc/passwd", false, {}, false, PathError::above_root},
        {"encoded dotdot above root", "/dav/%2e%2e/etc", false, {}, false, PathError::above_root},
        {"encoded dotdot upper case", "/dav/x/%2E%2E/%2E%2E", false, {}, false, PathError::above_root},
        {"encoded slash", "/dav/a%2Fb", false, {}, false, PathError::bad_segment},
        {"encoded slash lower", "/dav/..%2f..%2fetc", false, {}, false, PathError::bad_segment},
        {"encoded NUL", "/dav/a%00.txt", false, {}, false, PathError::bad_segment},
        {"raw NUL", std::string("/dav/a\0b", 8), false, {}, false, PathError::bad_character},
        {"raw non-ASCII", "/dav/h\xC3\xA9", false, {}, false, PathError::bad_character},
        {"control byte", "/dav/a\tb", false, {}, false, PathError::bad_character},
        {"DEL byte", "/dav/a\x7f", false, {}, false, PathError::bad_character},
        {"broken escape", "/dav/a%zz", false, {}, false, PathError::bad_segment},
        {"truncated escape", "/dav/a%2", false, {}, false, PathError::bad_segment},
        {"other prefix", "/davx/a", false, {}, false, PathError::outside_mount},
        {"no prefix", "/a/b", false, {}, false, PathError::outside_mount},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_target(c.target, "/dav");
        // Fatal on purpose: the branches below read either the value or the error, and only one of
        // them exists. A mismatch thus ends the test before the later rows.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->segments, c.segments);
            EXPECT_EQ(r->trailing_slash, c.slash);
        } else {
            EXPECT_EQ(r.error(), make_error_code(c.error));
        }
    }
}

TEST(ResolveDestination, Table) {
    struct Case {
        char const* name;
        std::string destination;
        bool ok;
        // The segments joined with "/", without a leading slash. Empty is a valid result and means
        // the mount root.
        std::string relative;
        PathError error;
    };
    Case const cases[] = {
        {"absolute URI on our host", "http://127.0.0.1:8080/dav/b%20c.txt", true, "b c.txt", {}},
        {"host compared without case", "HTTP://LOCALHOST:8080/dav/x", true, "x", {}},
        {"absolute path", "/dav/a/b", true, "a/b", {}},
        {"credentials in authority ignored", "http://u:p@localhost:8080/dav/x", true, "x", {}},
        {"another host", "http://example.com/dav/x", false, "", PathError::other_server},
        {"another port", "http://localhost:9090/dav/x", false, "", PathError::other_server},
        {"another scheme", "ftp://localhost:8080/dav/x", false, "", PathError::other_server},
        {"relative reference", "dav/x", false, "", PathError::other_server},
        {"outside the mount", "http://localhost:8080/other/x", false, "", PathError::other_server},
        {"outside the mount, path", "/other/x", false, "", PathError::other_server},
        {"prefix without its slash", "/davx/y", false, "", PathError::other_server},
        {"host root", "http://localhost:8080", false, "", PathError::other_server},
        {"mount root", "http://localhost:8080/dav", true, "", {}},
        {"above the root", "http://localhost:8080/dav/../x", false, "", PathError::above_root},
        {"encoded slash", "/dav/a%2fb", false, "", PathError::bad_segment},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host = std::string(c.name) == "absolute URI on our host" ? "127.0.0.1:8080" : "localhost:8080";
        auto r = resolve_destination(c.destination, host, "/dav");
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok)
            EXPECT_EQ(r->relative(), c.relative);
        else
            EXPECT_EQ(r.error(), make_error_code(c.error));
    }
}

TEST(Href, EncodesAndRoundTrips) {
    struct Case {
        char const* name;
        std::vector<std::string> segments;
        bool collection;
        std::string href;
    };
    // "%", "#" and "?" have to be escaped, or reading the href back would see an escape, a
    // fragment or a query. "+" becomes %2B although a raw plus would also be read as a plus.
    Case const cases[] = {
        {"root", {}, true, "/dav/"},
        {"root without flag is still a collection", {}, false, "/dav/"},
        {"collection", {"docs"}, true, "/dav/docs/"},
        {"reserved characters", {"a b%c#d?e+f"}, false, "/dav/a%20b%25c%23d%3Fe%2Bf"},
        {"non-ASCII as UTF-8", {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5"}, false, "/dav/%C3%A9t%C3%A9/%E6%97%A5"},
        {"XML specials stay for the XML writer", {"a&b'c"}, false, "/dav/a&b'c"},
        {"angle brackets and quotes", {"<\">"}, false, "/dav/%3C%22%3E"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcePath p;
        p.segments = c.segments;
        std::string href = p.href("/dav", c.collection);
        EXPECT_EQ(href, c.href);
        // Whatever the engine writes, it reads back as the same resource.
        auto back = resolve_target(href, "/dav");
        ASSERT_TRUE(back);
        // Only segments are compared: the root row with collection false still gets "/dav/", so
        // the slash does not mirror the flag.
        EXPECT_EQ(back->segments, c.segments);
    }
}

} // namespace

// Entity tags, byte ranges and tag lists.
#include "webdav/header_formats.hpp"

#include <gtest/gtest.h>

using namespace webdav;
using namespace std::chrono;

namespace {

// Runs fixed tables through the functions for entity tags, byte ranges and tag lists, and compares
// the results field by field. Each row is traced by its name or its input, so a failure tells
// which row broke. No state passes between the rows or the tests. The helper builds a file time
// from a nanosecond count, which lets the tag rows use times finer than a tag keeps.
FileTime at(std::int64_t ns) { return FileTime(nanoseconds(ns)); }

TEST(Etag, InodeSizeAndMicroseconds) {
    struct Case {
        char const* name;
        std::uint64_t inode, size;
        std::int64_t mtime_ns;
        EntryType type;
        std::string tag;
    };
    // A tag is inode, size and time in hex, with the time cut to whole microseconds: 1'000'000'999
    // ns is 1'000'000 microseconds, or f4240. A directory's tag has only two parts, so its 4096
    // must not show.
    Case const cases[] = {
        {"file", 0x1a, 0x10, 1'000'000'999, EntryType::file, "\"1a-10-f4240\""},
        {"no leading zeros", 1, 0, 0, EntryType::file, "\"1-0-0\""},
        {"directory has no size", 0xabc, 4096, 1'500'000'000'000'000'000, EntryType::directory,
         "\"abc-5543df729c000\""},
        {"nanoseconds below a microsecond ignored", 2, 3, 999, EntryType::file, "\"2-3-0\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Stat st;
        st.inode = c.inode;
        st.size = c.size;
        st.mtime = at(c.mtime_ns);
        st.type = c.type;
        EXPECT_EQ(etag(st), c.tag);
    }
    // Equal size and time, different files: different tags.
    Stat a, b;
    a.inode = 5;
    b.inode = 6;
    EXPECT_NE(etag(a), etag(b));
}

TEST(Ranges, Parse) {
    using R = std::vector<ByteRange>;
    struct Case {
        char const* header;
        std::uint64_t size;
        std::optional<R> ranges;   // nothing: ignored; empty: 416
    };
    // A suffix longer than the body means all of it (-30 of 10 bytes is 0-9), and an end past the
    // body is cut to its last byte. A range that misses the body is dropped, so 20-30 beside 1-2
    // leaves 1-2, but alone leaves an empty list. A reversed pair, 5-2, counts as bad syntax.
    Case const cases[] = {
        {"bytes=0-4", 10, R{{0, 4}}},
        {"bytes=5-", 10, R{{5, 9}}},
        {"bytes=-3", 10, R{{7, 9}}},
        {"bytes=-30", 10, R{{0, 9}}},
        {"bytes=8-100", 10, R{{8, 9}}},
        {"bytes=0-0, 2-3 ,-1", 10, R{{0, 0}, {2, 3}, {9, 9}}},
        {"bytes=10-", 10, R{}},
        {"bytes=20-30", 10, R{}},
        {"bytes=-0", 10, R{}},
        {"bytes=0-", 0, R{}},
        {"bytes=20-30, 1-2", 10, R{{1, 2}}},
        {"BYTES=1-2", 10, R{{1, 2}}},
        {"items=0-1", 10, std::nullopt},
        {"bytes=5-2", 10, std::nullopt},
        {"bytes=a-b", 10, std::nullopt},
        {"bytes=", 10, std::nullopt},
        {"bytes=1", 10, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        auto r = parse_range(c.header, c.size);
        ASSERT_EQ(r.has_value(), c.ranges.has_value());
        if (!r) continue;
        ASSERT_EQ(r->size(), c.ranges->size());
        for (std::size_t i = 0; i < r->size(); ++i) {
            EXPECT_EQ((*r)[i].first, (*c.ranges)[i].first);
            EXPECT_EQ((*r)[i].last, (*c.ranges)[i].last);
        }
    }
}

TEST(Ranges, Coalesce) {
    using R = std::vector<ByteRange>;
    struct Case {
        char const* name;
        R in;
        R out;
    };
    // Touching ranges merge, not just overlapping ones. In the chain row 5-9 extends 0-4 to 0-9,
    // which only then touches 10-14, so a grown range has to be compared again with those already
    // passed.
    Case const cases[] = {
        {"none", {}, {}},
        {"one", {{3, 5}}, {{3, 5}}},
        {"overlapping", {{0, 99}, {50, 149}}, {{0, 149}}},
        {"adjacent", {{0, 9}, {10, 19}}, {{0, 19}}},
        {"one byte apart stays two", {{0, 0}, {2, 2}}, {{0, 0}, {2, 2}}},
        {"contained", {{0, 100}, {10, 20}}, {{0, 100}}},
        {"same range repeated", {{0, 9}, {0, 9}, {0, 9}}, {{0, 9}}},
        {"order kept when nothing merges", {{8, 9}, {0, 1}, {4, 5}}, {{8, 9}, {0, 1}, {4, 5}}},
        {"merged range takes its first member's place", {{20, 29}, {5, 9}, {0, 4}}, {{20, 29}, {0, 9}}},
        {"chain merged through a later range", {{0, 4}, {10, 14}, {5, 9}}, {{0, 14}}},
        {"last byte of the largest size", {{0, UINT64_MAX - 1}, {UINT64_MAX - 1, UINT64_MAX - 1}},
         {{0, UINT64_MAX - 1}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The function changes its argument in place, and the table is const.
        R r = c.in;
        coalesce_ranges(r);
        ASSERT_EQ(r.size(), c.out.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].first, c.out[i].first) << i;
            EXPECT_EQ(r[i].last, c.out[i].last) << i;
        }
    }
}

TEST(TagLists, Parse) {
    struct Case {
        char const* value;
        bool ok;
        bool any;
        std::vector<std::string> tags;
    };
    // A comma inside quotes does not split a tag, and an empty value is an error rather than an
    // empty list.
    Case const cases[] = {
        {"*", true, true, {}},
        {"\"a\"", true, false, {"\"a\""}},
        {"\"a\", W/\"b\" ,\"c,d\"", true, false, {"\"a\"", "\"b\"", "\"c,d\""}},
        {"a", false, false, {}},
        {"\"a", false, false, {}},
        {"", false, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = parse_tag_list(c.value);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!r) continue;
        EXPECT_EQ(r->any, c.any);
        std::vector<std::string> got;
        // The opaque part keeps its quotes but not the W/ mark, so W/"b" is compared as "b".
        for (auto const& t : r->tags) got.push_back(t.opaque);
        EXPECT_EQ(got, c.tags);
    }
}

} // namespace

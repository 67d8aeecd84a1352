/*
 * Tests the store of compressed assets: exact lookup by name, inflation on first use, and the
 * table generated by the build. Most tests fill a Table with small texts, build a store over its
 * rows, and compare both the returned bytes and the inflations() counter, which shows whether work
 * was repeated. The last two use the real embedded data, and the icon test also needs the source
 * tree, found through an environment variable.
 */
#include "assets/embedded_assets.hpp"
#include "asset_rows.hpp"
#include "util/inflate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

namespace {

using assets::EmbeddedAssets;
using assets_test::Table;

// Sorted in unsigned byte order: "\xc3\xa9" (é) must come after every ASCII name,
// which a signed comparison would get wrong.
Table lookup_table() {
    // The rows refer to strings held in the same Table, so it has to outlive the store using them.
    // Rows must be added in order: "index.html" precedes "index2.html" because '.' (0x2e) is below
    // '2' (0x32).
    Table t;
    t.add("a", "plain a");
    t.add("ab", "plain ab");
    t.add("favicon.svg", "<svg/>");
    t.add("index.html", "browser page");
    t.add("index2.html", "single page");
    t.add("z", "plain z");
    t.add("\xc3\xa9t\xc3\xa9.txt", "summer");
    return t;
}

TEST(EmbeddedAssets, LookupIsExactByteMatch) {
    struct Case {
        char const* name;
        std::string_view lookup;
        char const* expected;   // nullptr: not found
    };
    // The NUL case gives its length explicitly; a view made from the plain literal would end at
    // the NUL and equal "a", which is a hit.
    Case const cases[] = {
        {"first row", "a", "plain a"},
        {"prefix sorts first", "ab", "plain ab"},
        {"icon", "favicon.svg", "<svg/>"},
        {"browser page", "index.html", "browser page"},
        {"single page is another asset", "index2.html", "single page"},
        {"last ascii row", "z", "plain z"},
        {"high bytes sort after ascii", "\xc3\xa9t\xc3\xa9.txt", "summer"},
        {"letter case counts", "Favicon.svg", nullptr},
        {"leading slash", "/favicon.svg", nullptr},
        {"trailing space", "favicon.svg ", nullptr},
        {"folder", "static/favicon.svg", nullptr},
        {"empty name", "", nullptr},
        {"prefix of a name", "index", nullptr},
        {"between rows", "b", nullptr},
        {"before every row", "0", nullptr},
        {"after every row", "\xff", nullptr},
        {"embedded NUL", std::string_view("a\0", 2), nullptr},
    };
    Table t = lookup_table();
    EmbeddedAssets store(t.rows);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = store.get(c.lookup);
        if (c.expected) {
            // ASSERT rather than EXPECT, because the next line reads the value and there is none
            // after a failure.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), assets::asset_error::not_found);
        }
    }
    // Only the seven hits inflated, each once.
    EXPECT_EQ(store.inflations(), 7u);
}

TEST(EmbeddedAssets, MissInflatesNothingAndLaterHitsReuseTheBytes) {
    Table t = lookup_table();
    EmbeddedAssets store(t.rows);
    EXPECT_FALSE(store.get("missing.js"));
    EXPECT_EQ(store.inflations(), 0u);

    auto first = store.get("index.html");
    auto second = store.get("index.html");
    ASSERT_TRUE(first && second);
    // Equal addresses, not just equal text, show that the second lookup returned the same stored
    // bytes.
    EXPECT_EQ(first->data(), second->data());
    EXPECT_EQ(store.inflations(), 1u);
}

// media_type() is called without any store, so names that no table holds still get a type.
// "README" has no extension and shows the fallback.
TEST(EmbeddedAssets, MediaTypeByExtensionWithoutTheTable) {
    struct Case {
        char const* name;
        char const* expected;
    };
    Case const cases[] = {
        {"missing.js", "text/javascript"},
        {"editor-component.bundle.js", "text/javascript"},
        {"favicon.svg", "image/svg+xml"},
        {"index.html", "text/html"},
        {"index2.html", "text/html"},
        {"README", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmbeddedAssets::media_type(c.name), c.expected);
    }
}

TEST(EmbeddedAssets, SimultaneousFirstLookupsInflateOnce) {
    // A large asset so the inflation takes long enough for the threads to meet.
    std::string plain;
    plain.reserve(1317039);
    // The multiplied counter varies the lines, so the text does not shrink to almost nothing when
    // compressed. The loop may overshoot the wanted size, and the resize cuts it back.
    for (std::size_t i = 0; plain.size() < 1317039; ++i) plain += "line " + std::to_string(i * 2654435761u) + "\n";
    plain.resize(1317039);
    Table t;
    t.add("editor-component.bundle.js", plain);
    EmbeddedAssets store(t.rows);

    constexpr int readers = 20;
    // No thread passes the latch until all 20 have arrived, so the first lookups start close
    // together.
    std::latch start(readers);
    // Sized before the threads start: each writes only its own slot, so no lock is needed, and the
    // joins make the results visible here.
    std::vector<std::string_view> seen(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto got = store.get("editor-component.bundle.js");
            // A failed lookup leaves an empty view. If all of them failed, the address comparison
            // below would still pass; the size check catches that.
            if (got) seen[i] = *got;
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(store.inflations(), 1u);
    for (int i = 0; i < readers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].data(), seen[0].data());
        ASSERT_EQ(seen[i].size(), 1317039u);
    }
    EXPECT_EQ(seen[0], plain);
}

// The byte 0x07 has its three low bits set: the last-block flag and both bits of the block type.
TEST(EmbeddedAssets, DamagedStreamFailsOnlyItsAssetForGood) {
    Table t;
    t.add("a.js", "alpha");
    // BTYPE 11 is reserved (RFC 1951 §3.2.3): not a valid stream.
    t.add_stored("b.js", std::string("\x07\x00\x00", 3), 10);
    t.add("c.js", "gamma");
    EmbeddedAssets store(t.rows);

    // Each round makes five lookups, so 15 in all lead to 3 inflations. The failed attempt is
    // counted too, and its error is remembered rather than tried again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto bad = store.get("b.js");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), util::inflate_error::bad_data);
        ASSERT_TRUE(store.get("a.js"));
        EXPECT_EQ(*store.get("a.js"), "alpha");
        ASSERT_TRUE(store.get("c.js"));
        EXPECT_EQ(*store.get("c.js"), "gamma");
    }
    // One attempt for the damaged asset, one inflation each for the others.
    EXPECT_EQ(store.inflations(), 3u);
}

TEST(EmbeddedAssets, GeneratedTableIsSortedAndFlat) {
    auto rows = assets::generated_asset_rows();
    ASSERT_FALSE(rows.empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].name));
        EXPECT_EQ(rows[i].name.find('/'), std::string_view::npos);
        if (i > 0) {
            // Strictly less, so a duplicate name fails just as a misplaced one does.
            EXPECT_LT(rows[i - 1].name, rows[i].name);
        }
        auto plain = util::inflate_raw(rows[i].stored, rows[i].plain_size);
        EXPECT_TRUE(plain) << plain.error().message();
    }
}

TEST(EmbeddedAssets, EmbeddedIconIsTheSourceFile) {
    char const* source_dir = std::getenv("TARN_SOURCE_DIR");
    // Stops the test here if the variable is unset, since a path cannot be built from a null
    // pointer.
    ASSERT_NE(source_dir, nullptr);
    // Binary mode keeps line endings as they are, which a byte-for-byte comparison needs.
    std::ifstream in(std::filesystem::path(source_dir) / "web" / "favicon.svg", std::ios::binary);
    ASSERT_TRUE(in);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto got = EmbeddedAssets::embedded().get("favicon.svg");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, file);
    EXPECT_EQ(EmbeddedAssets::media_type("favicon.svg"), "image/svg+xml");
}

} // namespace

/*
 * Checks how request paths and page names turn into HTTP responses served from embedded assets.
 * Some tests build a small Table, put an EmbeddedAssets store over its rows and call the response
 * functions directly, with the table declared first so that it outlives the store. The others send
 * a made-up request through a whole handler with run, where the peer address and the allowed set
 * in AppState come into play as well. body_text, header_lines and prepared_lines turn a response
 * into plain strings, so the expectations can compare whole bodies and whole lists of lines.
 */
#include "assets/handlers.hpp"
#include "http/wire.hpp"
#include "asset_rows.hpp"

#include <gtest/gtest.h>


#include <algorithm>
#include <optional>
#include <string>
#include <variant>

namespace {

namespace bhttp = boost::beast::http;
using assets::EmbeddedAssets;
using assets_test::Table;

// The two pages have different bodies, so a test that gets the wrong one fails on the text and not
// only on the name.
Table page_table() {
    Table t;
    t.add("favicon.svg", "<svg>icon</svg>");
    t.add("index.html", "<html>browser</html>");
    t.add("index2.html", "<html>single</html>");
    return t;
}

// Accepts both in-memory forms of a body, an owned string and a view of static bytes. A streamed
// body is recorded as a failure, but the test goes on with an empty string.
std::string body_text(http::Response const& r) {
    if (auto s = std::get_if<std::string>(&r.body)) return *s;
    if (auto s = std::get_if<http::StaticBody>(&r.body)) return std::string(s->data);
    ADD_FAILURE() << "streamed body";
    return {};
}

// Header lines in the order they will be written.
std::vector<std::string> header_lines(http::Response const& r) {
    std::vector<std::string> out;
    for (auto const& f : r.headers) out.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    return out;
}

// The lines of a prepared head, without their CRLF.
std::vector<std::string> prepared_lines(http::Response const& r) {
    std::vector<std::string> out;
    // prepared is dereferenced unchecked, so callers assert first that it is set.
    std::string_view rest = r.prepared->lines();
    while (!rest.empty()) {
        // Takes one line a round and drops it with its two CRLF characters: "A: 1\r\nB: 2\r\n"
        // gives end 4, loses 6 characters and leaves "B: 2\r\n". After the last line the rest is
        // empty and the loop ends.
        auto end = rest.find("\r\n");
        // Going on would not work here: npos + 2 wraps round to 1, so the rest would shrink by one
        // character a round, with a failure reported for each.
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "line without CRLF: " << rest;
            break;
        }
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 2);
    }
    return out;
}

// The cases fix the mapping: leading slashes are dropped, an empty rest means index.html, and the
// name must then match exactly, with no percent-decoding and no folding of case. Two dots in a row
// anywhere give 400 before any lookup, even inside a segment as in "/a..b", which would otherwise
// be a plain 404.
TEST(AssetHandlers, FallbackMapsThePathToAName) {
    struct Case {
        char const* path;
        unsigned status;
        char const* body;
    };
    Case const cases[] = {
        {"/favicon.svg", 200, "<svg>icon</svg>"},
        {"//favicon.svg", 200, "<svg>icon</svg>"},
        {"/", 200, "<html>browser</html>"},
        {"//", 200, "<html>browser</html>"},
        {"", 200, "<html>browser</html>"},
        {"/index.html", 200, "<html>browser</html>"},
        {"/index2.html", 200, "<html>single</html>"},
        {"/Favicon.svg", 404, "Not found"},
        {"/assets/favicon.svg", 404, "Not found"},
        {"/favicon%2Esvg", 404, "Not found"},
        {"/editor/", 404, "Not found"},
        {"/nowhere", 404, "Not found"},
        {"/api/files", 404, "Not found"},
        {"/api/file", 404, "Not found"},
        {"/a..b", 400, "Invalid path"},
        {"/../index.html", 400, "Invalid path"},
        {"//..", 400, "Invalid path"},
        {"/index.html/..", 400, "Invalid path"},
    };
    Table t = page_table();
    EmbeddedAssets store(t.rows);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = assets::fallback_response(store, c.path);
        EXPECT_EQ(static_cast<unsigned>(r.status), c.status);
        EXPECT_EQ(body_text(r), c.body);
        EXPECT_FALSE(r.close);
        if (c.status == 200) {
            // body_text would accept an owned string too, so only this check notices an asset that
            // was copied into the response.
            EXPECT_TRUE(std::holds_alternative<http::StaticBody>(r.body));
        } else {
            // Refusals are plain text without caching.
            EXPECT_EQ(header_lines(r), std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"});
        }
    }
}

TEST(AssetHandlers, AssetResponseHeadersAndBodyWithoutCopy) {
    struct Case {
        char const* name;
        char const* type;
    };
    Case const cases[] = {
        {"favicon.svg", "image/svg+xml"},
        {"index.html", "text/html"},
        {"index2.html", "text/html"},
    };
    Table t = page_table();
    EmbeddedAssets store(t.rows);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = assets::serve_asset(store, c.name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, http::Status::ok);
        // Exactly these two, in this order: no validator, encoding or ranges.
        EXPECT_EQ(header_lines(assets::asset_response_head(c.name)),
                  (std::vector<std::string>{std::string("Content-Type: ") + c.type,
                                            "Cache-Control: public, max-age=3600"}));
        // What goes on the wire: that head with the layers' headers, built once per
        // asset, and no header lines of its own.
        ASSERT_NE(r->prepared, nullptr);
        EXPECT_TRUE(r->headers.begin() == r->headers.end());
        // The whole list is compared, so an added, missing or reordered header line fails the
        // test.
        EXPECT_EQ(prepared_lines(*r), (std::vector<std::string>{
                                          "HTTP/1.1 200 OK",
                                          std::string("Content-Type: ") + c.type,
                                          "Cache-Control: public, max-age=3600",
                                          "Vary: origin, access-control-request-method, access-control-request-headers",
                                          "Access-Control-Allow-Origin: *",
                                          "X-Frame-Options: ALLOWALL",
                                          "Content-Security-Policy: frame-ancestors *",
                                          "Access-Control-Allow-Credentials: true",
                                      }));
        // One prepared head serves many responses, so it holds nothing that belongs to a single
        // one: no date, which would go stale, and no declared length.
        EXPECT_FALSE(r->prepared->info().has_date);
        EXPECT_FALSE(r->prepared->info().declared_length);
        // Compares the handles and not the contents: a second call must return the same prepared
        // head, not an equal one built anew.
        EXPECT_EQ(assets::serve_asset(store, c.name)->prepared, r->prepared);
        auto const* body = std::get_if<http::StaticBody>(&r->body);
        ASSERT_NE(body, nullptr);
        // The body points at the store's own bytes.
        EXPECT_EQ(body->data.data(), store.get(c.name)->data());
    }
    // An unknown name gives an empty result instead of a 404, which leaves the wording of the
    // refusal to the caller: "Not found" from the fallback, "Editor not found" from the pages.
    EXPECT_FALSE(assets::serve_asset(store, "missing.js"));
}

TEST(AssetHandlers, PageMissingFromTheBuild) {
    Table t;
    t.add("favicon.svg", "<svg/>");
    EmbeddedAssets store(t.rows);
    for (char const* page : {"index.html", "index2.html"}) {
        SCOPED_TRACE(page);
        auto r = assets::page_response(store, page);
        EXPECT_EQ(r.status, http::Status::not_found);
        EXPECT_EQ(body_text(r), "Editor not found");
        EXPECT_EQ(header_lines(r), std::vector<std::string>{"Content-Type: text/plain; charset=utf-8"});
    }
}

TEST(AssetHandlers, DamagedAssetClosesWithoutAnAnswer) {
    Table t;
    // The explicit length 3 keeps the zero bytes, at which a string built from the bare literal
    // would end.
    t.add_stored("broken.js", std::string("\x07\x00\x00", 3), 10);
    t.add("fine.js", "ok");
    EmbeddedAssets store(t.rows);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The capture spans just this one call, and it is ended before the first ASSERT, which
        // could leave the test with stderr still redirected.
        testing::internal::CaptureStderr();
        auto r = assets::serve_asset(store, "broken.js");
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the start, so this is a prefix test. The size
        // check below it then asks for some detail between the prefix and the newline.
        EXPECT_EQ(err.rfind("Compiled `Deflate` buffer was corrupted: ", 0), 0u) << err;
        EXPECT_GT(err.size(), std::string_view("Compiled `Deflate` buffer was corrupted: \n").size());
        // A damaged asset is not treated as a missing one: there is a result, and it tells the
        // server to close.
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->close);
        auto* body = std::get_if<http::StreamBody>(&r->body);
        ASSERT_NE(body, nullptr);
        char buf[16];
        EXPECT_FALSE(body->source->read(buf));

        auto fine = assets::serve_asset(store, "fine.js");
        ASSERT_TRUE(fine);
        EXPECT_EQ(body_text(*fine), "ok");
    }
    // Four calls, two for each name, leave the count at 2, so not every call inflates. The message
    // on stderr is still expected in both rounds.
    EXPECT_EQ(store.inflations(), 2u);
}

using HandlerFn = http::Response (*)(app::AppState const&, http::Request&);

// Calls a handler with a request of method and target from peer.
http::Response run(HandlerFn handler, app::AppState const& state, bhttp::verb method, std::string target,
                   std::optional<http::Endpoint> peer) {
    // The header and the body reader are locals that live until the handler has returned its
    // response by value.
    bhttp::request_header<http::Fields> header;
    header.method(method);
    header.target(target);
    util::StringBodyReader body("");
    http::Request request{header, peer, body};
    return handler(state, request);
}

TEST(AssetHandlers, RefusedClientIsRefusedFirst) {
    app::AppState state;
    state.allowed.insert(boost::asio::ip::make_address("10.1.2.3"));
    http::Endpoint refused(boost::asio::ip::make_address("127.0.0.1"), 40000);

    struct Case {
        char const* name;
        HandlerFn handler;
        char const* target;
        std::optional<http::Endpoint> peer;
    };
    Case const cases[] = {
        {"browser page", assets::file_browser_page, "/", refused},
        {"single page", assets::single_file_page, "/edit", refused},
        {"icon", assets::asset_fallback, "/favicon.svg", refused},
        {"unknown", assets::asset_fallback, "/nowhere", refused},
        {"invalid path", assets::asset_fallback, "/a..b", refused},
        {"no peer address", assets::asset_fallback, "/favicon.svg", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.handler, state, bhttp::verb::get, c.target, c.peer);
        EXPECT_EQ(r.status, http::Status::forbidden);
        EXPECT_EQ(body_text(r), "Access denied");
    }
}

TEST(AssetHandlers, HandlersServeTheEmbeddedFront) {
    app::AppState state;
    state.allowed.insert(boost::asio::ip::make_address("127.0.0.1"));
    http::Endpoint allowed(boost::asio::ip::make_address("127.0.0.1"), 40000);
    // This is the store built into the program, not a test table, so the expected bytes are read
    // from it and not written out here.
    auto const& store = EmbeddedAssets::embedded();

    struct Case {
        char const* name;
        HandlerFn handler;
        bhttp::verb method;
        char const* target;
        char const* asset;   // served asset, or nullptr for 404 "Not found"
        char const* type;    // its Content-Type
    };
    Case const cases[] = {
        {"icon", assets::asset_fallback, bhttp::verb::get, "/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"query plays no part", assets::asset_fallback, bhttp::verb::get, "/favicon.svg?v=2", "favicon.svg",
         "image/svg+xml"},
        {"post", assets::asset_fallback, bhttp::verb::post, "/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"put", assets::asset_fallback, bhttp::verb::put, "/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"delete", assets::asset_fallback, bhttp::verb::delete_, "/favicon.svg", "favicon.svg", "image/svg+xml"},
        {"file endpoint", assets::asset_fallback, bhttp::verb::get, "/api/file?path=notes.md", nullptr, nullptr},
        {"browser page", assets::file_browser_page, bhttp::verb::get, "/", "index.html", "text/html"},
        {"single page", assets::single_file_page, bhttp::verb::get, "/edit", "index2.html", "text/html"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.handler, state, c.method, c.target, allowed);
        if (!c.asset) {
            EXPECT_EQ(r.status, http::Status::not_found);
            EXPECT_EQ(body_text(r), "Not found");
            continue;
        }
        auto bytes = store.get(c.asset);
        if (!bytes) {
            // A build that leaves the page out.
            EXPECT_EQ(r.status, http::Status::not_found);
            // Both kinds of handler answer 404 for an absent asset, but the text depends on which
            // one was asked.
            EXPECT_EQ(body_text(r), c.handler == assets::asset_fallback ? "Not found" : "Editor not found");
            continue;
        }
        EXPECT_EQ(r.status, http::Status::ok);
        EXPECT_EQ(body_text(r), *bytes);
        ASSERT_NE(r.prepared, nullptr);
        auto lines = prepared_lines(r);
        // Looks for the type line alone; the full list of lines is compared in
        // AssetResponseHeadersAndBodyWithoutCopy.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            std::string("Content-Type: ") + c.type),
                  lines.end());
    }
}

} // namespace

// A listing produced on the blocking pool (several threads rendering consecutive
// slices of one directory, more slices than it holds at once) is the same document
// as the one produced on the calling thread, however the reader's buffer cuts it.
#include "dav_test_support.hpp"
#include "test_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <string>

using namespace davtest;

namespace {

struct Read {
    unsigned status = 0;
    std::string body;
    bool failed = false;
};

// Reads the answer on a one-threaded loop as a connection does: through read_async
// with reads of buffer_size bytes, or (lent) through peek_async, taking at most
// buffer_size bytes of what each peek lends before the next.
boost::asio::awaitable<void> read_all(webdav::Engine const& engine, Call call, std::size_t buffer_size, Read& out,
                                      bool lent = false) {
    util::HeaderList headers;
    for (auto const& [n, v] : call.headers) headers.add(n, v);
    util::StringBodyReader body(call.body);
    webdav::Request request{call.method, call.target, headers, body};
    auto r = co_await engine.handle(request);
    out.status = r.status;
    out.body = r.body;
    if (!r.stream) co_return;
    if (lent) {
        if (!r.stream->lends()) {
            out.failed = true;
            co_return;
        }
        util::BodyPieces pieces;
        for (;;) {
            pieces.clear();
            auto n = co_await r.stream->peek_async(pieces);
            if (!n) {
                out.failed = true;
                co_return;
            }
            if (*n == 0) co_return;
            std::size_t take = std::min(*n, buffer_size);
            for (std::size_t left = take; auto piece : pieces) {
                std::size_t part = std::min(left, piece.size());
                out.body.append(piece.data(), part);
                left -= part;
            }
            r.stream->consume(take);
        }
    }
    std::vector<char> buf(buffer_size);
    for (;;) {
        auto n = co_await r.stream->read_async(buf);
        if (!n) {
            out.failed = true;
            co_return;
        }
        if (*n == 0) co_return;
        out.body.append(buf.data(), *n);
    }
}

class PropfindPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // big/: more members than the slices in flight hold; exact/: a whole number
        // of slices; empty/: none; sub/: a few, one of them a directory.
        for (int i = 0; i < 2500; ++i) dir.write("big/f" + std::to_string(i) + ".txt", std::string(i % 5, 'x'));
        for (int i = 0; i < 256; ++i) dir.write("big/exact/e" + std::to_string(i), "e");
        std::filesystem::create_directories(dir.path() / "big/empty");
        dir.write("big/sub/a&b.txt", "a");
        dir.write("big/sub/deeper/c.txt", "c");
        auto storage = webdav::make_local_storage(dir.path().string());
        ASSERT_TRUE(storage);
        webdav::EngineConfig inline_config;
        inline_config.storage = *storage;
        inline_engine = std::make_unique<webdav::Engine>(std::move(inline_config));
        webdav::EngineConfig pooled_config;
        pooled_config.storage = *storage;
        pooled_config.blocking = pool;
        pooled_engine = std::make_unique<webdav::Engine>(std::move(pooled_config));
    }

    testing_support::TempDir dir;
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(4);
    std::unique_ptr<webdav::Engine> inline_engine;
    std::unique_ptr<webdav::Engine> pooled_engine;
};

TEST_F(PropfindPoolTest, PooledListingIsTheInlineDocument) {
    Headers const walk{{"Depth", "infinity"}, {"x-litmus", "walk"}};
    struct Case {
        char const* name;
        Call call;
        std::size_t responses;
    };
    Case const cases[] = {
        {"Depth 1 of many slices", {"PROPFIND", "/dav/big/", {{"Depth", "1"}}}, 1 + 2500 + 3},
        {"Depth 1 of a whole number of slices", {"PROPFIND", "/dav/big/exact/", {{"Depth", "1"}}}, 1 + 256},
        {"Depth 1 of an empty collection", {"PROPFIND", "/dav/big/empty/", {{"Depth", "1"}}}, 1},
        {"the walk", {"PROPFIND", "/dav/big/", walk}, 1 + 2500 + 3 + 256 + 3},
        {"named properties, Depth 1",
         {"PROPFIND", "/dav/big/", {{"Depth", "1"}},
          R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><D:displayname/></D:prop></D:propfind>)"},
         1 + 2500 + 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Answer expected = run(*inline_engine, c.call);
        ASSERT_EQ(expected.status, 207u);
        ASSERT_FALSE(expected.stream_failed);
        std::size_t responses = 0;
        for (std::size_t pos = 0; (pos = expected.body.find("<D:response>", pos)) != std::string::npos; ++pos)
            ++responses;
        EXPECT_EQ(responses, c.responses);
        // Reads smaller than a response, about a slice, and larger than the window;
        // copied out, or lent and handed back part by part.
        for (auto [size, lent] : {std::pair{333u, false}, {64u * 1024u, false}, {4u * 1024u * 1024u, false},
                                  {333u, true}, {64u * 1024u, true}, {4u * 1024u * 1024u, true}}) {
            SCOPED_TRACE(testing::Message() << size << (lent ? " lent" : " copied"));
            boost::asio::io_context loop(1);
            Read got;
            boost::asio::co_spawn(loop, read_all(*pooled_engine, c.call, size, got, lent), boost::asio::detached);
            loop.run();
            EXPECT_EQ(got.status, 207u);
            EXPECT_FALSE(got.failed);
            EXPECT_EQ(got.body.size(), expected.body.size());
            EXPECT_TRUE(got.body == expected.body);
        }
    }
}

// A connection that stops reading midway (the source dropped with slices in
// flight) leaves the pool's work nothing freed, and the pool idle soon after.
TEST_F(PropfindPoolTest, DroppedListingLeavesThePoolFree) {
    for (int round = 0; round < 20; ++round) {
        boost::asio::io_context loop(1);
        bool read_some = false;
        boost::asio::co_spawn(
            loop,
            [&]() -> boost::asio::awaitable<void> {
                util::HeaderList headers;
                headers.add("Depth", "1");
                util::StringBodyReader body("");
                webdav::Request request{"PROPFIND", "/dav/big/", headers, body};
                auto r = co_await pooled_engine->handle(request);
                std::vector<char> buf(1000);
                auto n = co_await r.stream->read_async(buf);
                read_some = n && *n > 0;
            },
            boost::asio::detached);
        loop.run();
        EXPECT_TRUE(read_some);
    }
    // Whatever is left of the dropped listings finishes: an answer after them is whole.
    Answer expected = run(*inline_engine, {"PROPFIND", "/dav/big/sub/", {{"Depth", "1"}}});
    boost::asio::io_context loop(1);
    Read got;
    boost::asio::co_spawn(loop, read_all(*pooled_engine, {"PROPFIND", "/dav/big/sub/", {{"Depth", "1"}}}, 4096, got),
                          boost::asio::detached);
    loop.run();
    EXPECT_EQ(got.body, expected.body);
}

} // namespace

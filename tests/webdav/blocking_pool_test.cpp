// Long file-system work goes to the engine's blocking pool: the event loop that
// handed it over serves other requests meanwhile, and the request resumes on it.
#include "dav_test_support.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using namespace davtest;

namespace {

// Storage whose slow operations (list, copy_file, remove_file, rename, exchange;
// the default tree walks go through them) wait until
// the test opens the gate, and remember the threads they ran on.
class GatedStorage final : public webdav::Storage {
public:
    // The gate starts open, so a storage that is never gated passes its calls straight on and only
    // records their threads.
    explicit GatedStorage(std::shared_ptr<webdav::Storage> inner) : inner_(std::move(inner)) {}

    // Must come before the request is started, since a slow call that finds the gate open does not
    // wait.
    void close_gate() {
        std::lock_guard lock(m_);
        open_ = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        // Notifies after the lock is released, so a woken thread does not run straight into a
        // mutex still held here.
        cv_.notify_all();
    }
    // Returns a copy made under the lock, as the pool thread may still be inserting. Calls made
    // while the gate was open are in it too.
    std::set<std::thread::id> slow_threads() const {
        std::lock_guard lock(m_);
        return threads_;
    }
    bool timed_out() const {
        std::lock_guard lock(m_);
        return timed_out_;
    }

    // Looking up and opening files never waits at the gate, which lets a GET finish on the loop
    // while another request is held.
    webdav::Result<webdav::Stat> stat(std::string_view p) const override { return inner_->stat(p); }
    // This override is const, yet it waits and records its thread, which is why the members behind
    // the gate are mutable.
    webdav::Result<std::vector<webdav::DirEntry>> list(std::string_view p, bool links) const override {
        wait();
        return inner_->list(p, links);
    }
    webdav::Result<std::unique_ptr<webdav::FileReader>> open_read(std::string_view p) const override {
        return inner_->open_read(p);
    }
    webdav::Result<std::unique_ptr<webdav::WriteStream>> open_write(std::string_view p,
                                                                    webdav::TargetState k) override {
        return inner_->open_write(p, k);
    }
    webdav::Result<std::unique_ptr<webdav::PatchStream>> open_patch(std::string_view p, std::uint64_t o) override {
        return inner_->open_patch(p, o);
    }
    webdav::Result<void> make_directory(std::string_view p) override { return inner_->make_directory(p); }
    webdav::Result<void> remove_file(std::string_view p) override {
        wait();
        return inner_->remove_file(p);
    }
    webdav::Result<void> remove_directory(std::string_view p) override { return inner_->remove_directory(p); }
    webdav::Result<void> copy_file(std::string_view f, std::string_view t) override {
        wait();
        return inner_->copy_file(f, t);
    }
    webdav::Result<void> rename(std::string_view f, std::string_view t) override {
        wait();
        return inner_->rename(f, t);
    }
    webdav::Result<void> exchange(std::string_view f, std::string_view t) override {
        wait();
        return inner_->exchange(f, t);
    }
    webdav::Result<void> set_times(std::string_view p, std::optional<webdav::FileTime> a,
                                   std::optional<webdav::FileTime> m) override {
        return inner_->set_times(p, a, m);
    }

private:
    // Waits for the gate, at most a few seconds so that a fault shows as a failure
    // instead of a hang.
    void wait() const {
        std::unique_lock lock(m_);
        // Recorded before the wait, so the thread is known even when the wait runs out.
        threads_.insert(std::this_thread::get_id());
        // The predicate covers a gate that is already open and spurious wake-ups. After five
        // seconds the flag is set and the caller still goes on to the inner storage, so the
        // request can finish. Nothing clears the flag again.
        if (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; })) timed_out_ = true;
    }

    std::shared_ptr<webdav::Storage> inner_;
    // Guards threads_, timed_out_ and open_, which the test's thread and the pool's thread both
    // use.
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    mutable std::set<std::thread::id> threads_;
    mutable bool timed_out_ = false;
    bool open_ = true;
};

// Filled in by serve_one at its very end. A request that never finishes leaves done false and
// status 0.
struct Outcome {
    unsigned status = 0;
    std::thread::id resumed_on;
    bool done = false;
};

// The call is taken by value because the coroutine starts only after the expression that made it
// has ended. The engine and out are references and must outlive loop.run().
boost::asio::awaitable<void> serve_one(webdav::Engine const& engine, Call call, Outcome& out,
                                       std::function<void()> then = {}) {
    util::HeaderList headers;
    for (auto const& [n, v] : call.headers) headers.add(n, v);
    // The headers and the body reader are locals of the coroutine, so they last across each
    // suspension of handle().
    util::StringBodyReader body(call.body);
    webdav::Request request{call.method, call.target, headers, body};
    auto r = co_await engine.handle(request);
    // A streamed body is read as the connection reads it.
    if (r.stream) {
        std::vector<char> buf(4096);
        for (;;) {
            auto n = co_await r.stream->read_async(buf);
            // A read error ends the loop just as the end of the body does, so the outcome does not
            // tell them apart.
            if (!n || *n == 0) break;
        }
    }
    out.status = r.status;
    // Taken after the last co_await, so it names the thread on which the whole request came to its
    // end.
    out.resumed_on = std::this_thread::get_id();
    out.done = true;
    if (then) then();
}

class BlockingPoolTest : public ::testing::Test {
protected:
    // Builds a fresh tree, gate and engine. The files are written to the inner storage before it
    // is wrapped, so none of this work shows up in slow_threads().
    void SetUp() override {
        auto inner = webdav::make_memory_storage();
        ASSERT_TRUE(inner->make_directory("tree"));
        ASSERT_TRUE(inner->make_directory("tree/sub"));
        ASSERT_TRUE(inner->make_directory("other"));
        for (auto const* name : {"a.txt", "tree/b.txt", "tree/sub/c.txt"}) {
            auto w = inner->open_write(name);
            ASSERT_TRUE(w);
            ASSERT_TRUE((*w)->write(std::string_view("content")));
            ASSERT_TRUE((*w)->commit());
        }
        storage = std::make_shared<GatedStorage>(inner);
        webdav::EngineConfig config;
        config.storage = storage;
        // With a single pool thread, a request held at the gate occupies the whole pool, and other
        // work sent there would queue behind it.
        config.blocking = std::make_shared<boost::asio::thread_pool>(1);
        // The fixture keeps its own pointer to the storage, since the test must reach the gate
        // while the engine uses it.
        engine = std::make_unique<webdav::Engine>(std::move(config));
    }

    std::shared_ptr<GatedStorage> storage;
    std::unique_ptr<webdav::Engine> engine;
};

TEST_F(BlockingPoolTest, SlowWorkLeavesTheLoopFreeAndResumesOnIt) {
    struct Case {
        char const* name;
        Call call;
        unsigned status;
    };
    Headers const litmus{{"Depth", "infinity"}, {"x-litmus", "walk"}};
    // The COPY and MOVE rows expect 201 where the destination is new and 204 where it is replaced.
    // PROPFIND answers 207, and its slow call is list().
    Case const cases[] = {
        {"COPY of a file", {"COPY", "/dav/a.txt", {{"Destination", "/dav/a2.txt"}}}, 201},
        {"COPY of a collection", {"COPY", "/dav/tree/", {{"Destination", "/dav/tree2/"}}}, 201},
        {"COPY over an existing file", {"COPY", "/dav/tree/b.txt", {{"Destination", "/dav/a.txt"}}}, 204},
        {"COPY over an existing collection", {"COPY", "/dav/tree/", {{"Destination", "/dav/other/"}}}, 204},
        {"MOVE over an existing collection", {"MOVE", "/dav/tree/", {{"Destination", "/dav/other/"}}}, 204},
        {"MOVE", {"MOVE", "/dav/tree/sub/c.txt", {{"Destination", "/dav/c.txt"}}}, 201},
        {"DELETE of a collection", {"DELETE", "/dav/tree/"}, 204},
        {"PROPFIND Depth 1", {"PROPFIND", "/dav/", {{"Depth", "1"}}}, 207},
        {"PROPFIND Depth infinity", {"PROPFIND", "/dav/", litmus}, 207},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already called this once, but each row needs it again: DELETE and MOVE
        // change the tree, and timed_out() and slow_threads() must start out empty.
        SetUp();
        // The slow request waits at the gate on the pool; meanwhile a GET on the same
        // one-threaded loop must complete, and its completion opens the gate.
        storage->close_gate();
        boost::asio::io_context loop(1);
        Outcome slow, quick;
        // Only queues the coroutine; nothing runs before loop.run(). The slow request is queued
        // first, so it gets to the gate before the GET has opened it.
        boost::asio::co_spawn(loop, serve_one(*engine, c.call, slow), boost::asio::detached);
        boost::asio::co_spawn(loop, serve_one(*engine, {"GET", "/dav/a.txt"}, quick, [&] {
                                  // Runs on the loop's thread as the GET's last step. The slow
                                  // request cannot be done yet, as the gate it waits for is opened
                                  // on the next line.
                                  EXPECT_FALSE(slow.done);
                                  storage->open_gate();
                              }),
                              boost::asio::detached);
        loop.run();

        // Slow work done on the loop's own thread would block it in wait(). The GET could then not
        // open the gate, and the five seconds would run out.
        EXPECT_FALSE(storage->timed_out()) << "the slow work held up the loop";
        // Fatal checks, because the values compared below are only defaults if a coroutine never
        // finished.
        ASSERT_TRUE(slow.done);
        ASSERT_TRUE(quick.done);
        EXPECT_EQ(slow.status, c.status);
        EXPECT_EQ(quick.status, 200u);
        // It resumed on the loop's thread (this one), and its slow calls ran elsewhere.
        EXPECT_EQ(slow.resumed_on, std::this_thread::get_id());
        auto threads = storage->slow_threads();
        EXPECT_FALSE(threads.empty());
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
}

TEST_F(BlockingPoolTest, WithoutPoolTheWorkRunsInline) {
    webdav::EngineConfig config;
    config.storage = storage;
    // No blocking pool is set in this config, so the slow storage calls have no other thread to go
    // to. The gate is still open here and does not hold them.
    webdav::Engine inline_engine(std::move(config));
    auto a = run(inline_engine, {"COPY", "/dav/tree/", {{"Destination", "/dav/tree3/"}}});
    EXPECT_EQ(a.status, 201u);
    auto threads = storage->slow_threads();
    // Comparing whole sets checks two things: at least one slow call was made, and none ran on
    // another thread.
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

} // namespace

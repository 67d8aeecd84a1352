// The file endpoints do their disk work on the engine's blocking pool: the
// listing, and the upload's parent check, opening, writes and commit. The request
// resumes on the event loop that handed the work over.
#include "fileapi/file_api.hpp"

#include "app/app_state.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The threads each operation ran on, by name.
class Threads {
public:
    // May be called from a pool thread and from the loop's thread, hence the lock. Ids go into a
    // set, so several writes on one thread leave a single entry under "write".
    void note(std::string const& op) {
        std::lock_guard lock(m_);
        seen_[op].insert(std::this_thread::get_id());
    }
    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // mutex.
    std::map<std::string, std::set<std::thread::id>> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard lock(m_);
        seen_.clear();
    }

private:
    // Mutable because seen is const and still has to lock.
    mutable std::mutex m_;
    std::map<std::string, std::set<std::thread::id>> seen_;
};

// Wraps a real stream and notes the thread of write and commit before passing them on, so a call
// that fails is noted too. written and abort pass through without a note and so never appear among
// the recorded operations. The Threads object is held by reference and must outlive the stream.
class RecordingStream final : public webdav::WriteStream {
public:
    RecordingStream(std::unique_ptr<webdav::WriteStream> inner, Threads& threads)
        : inner_(std::move(inner)), threads_(threads) {}
    webdav::Result<void> write(std::span<char const> data) override {
        threads_.note("write");
        return inner_->write(data);
    }
    std::uint64_t written() const override { return inner_->written(); }
    webdav::Result<webdav::WriteOutcome> commit() override {
        threads_.note("commit");
        return inner_->commit();
    }
    void abort() noexcept override { inner_->abort(); }

private:
    std::unique_ptr<webdav::WriteStream> inner_;
    Threads& threads_;
};

// Storage in memory that notes the thread of each call the endpoints make.
class RecordingStorage final : public webdav::Storage {
public:
    // Mutable because stat and list are const but must leave a note. It is public so that the test
    // can clear it after its setup and read it after the request.
    mutable Threads threads;

    webdav::Result<webdav::Stat> stat(std::string_view p) const override {
        threads.note("stat");
        return inner_->stat(p);
    }
    webdav::Result<std::vector<webdav::DirEntry>> list(std::string_view p, bool links) const override {
        threads.note("list");
        return inner_->list(p, links);
    }
    webdav::Result<std::unique_ptr<webdav::FileReader>> open_read(std::string_view p) const override {
        return inner_->open_read(p);
    }
    webdav::Result<std::unique_ptr<webdav::WriteStream>> open_write(std::string_view p,
                                                                    webdav::TargetState k) override {
        threads.note("open_write");
        auto w = inner_->open_write(p, k);
        // A failed open is passed on as it is; only a stream that did open gets wrapped, so that
        // its writes and its commit are noted as well.
        if (!w) return w.error();
        return std::unique_ptr<webdav::WriteStream>(std::make_unique<RecordingStream>(std::move(*w), threads));
    }
    webdav::Result<std::unique_ptr<webdav::PatchStream>> open_patch(std::string_view p, std::uint64_t o) override {
        return inner_->open_patch(p, o);
    }
    // From here on the calls are forwarded without a note, so they do not count towards a case's
    // expected operations. That is why the setup may use make_directory freely.
    webdav::Result<void> make_directory(std::string_view p) override { return inner_->make_directory(p); }
    webdav::Result<void> remove_file(std::string_view p) override { return inner_->remove_file(p); }
    webdav::Result<void> remove_directory(std::string_view p) override { return inner_->remove_directory(p); }
    webdav::Result<void> copy_file(std::string_view f, std::string_view t) override { return inner_->copy_file(f, t); }
    webdav::Result<void> rename(std::string_view f, std::string_view t) override { return inner_->rename(f, t); }
    webdav::Result<void> exchange(std::string_view f, std::string_view t) override { return inner_->exchange(f, t); }
    webdav::Result<void> set_times(std::string_view p, std::optional<webdav::FileTime> a,
                                   std::optional<webdav::FileTime> m) override {
        return inner_->set_times(p, a, m);
    }

private:
    std::shared_ptr<webdav::Storage> inner_ = webdav::make_memory_storage();
};

// Carries the result out of the detached coroutine, which has no caller to return it to. The
// status stays 0 until the endpoint has answered, so a request that never gets that far fails the
// status check.
struct Outcome {
    unsigned status = 0;
    std::string body;
    std::thread::id resumed_on;
};

using Endpoint = boost::asio::awaitable<http::Response> (*)(app::AppState const&, webdav::Storage*, http::Request&);

// The coroutine keeps references to its arguments, so all of them must live until the loop has run
// dry.
boost::asio::awaitable<void> serve(Endpoint endpoint, app::AppState const& state, webdav::Storage* storage,
                                   http::Request& request, Outcome& out) {
    auto r = co_await endpoint(state, storage, request);
    out.status = static_cast<unsigned>(r.status);
    if (auto const* text = std::get_if<std::string>(&r.body)) out.body = *text;
    // Taken after the co_await, so it names the thread on which the request went on once the
    // endpoint was done.
    out.resumed_on = std::this_thread::get_id();
}

// Runs each request twice, with a pool and without, and compares which storage calls it made and
// on which threads. The refused cases matter as much as the others: listing a file and uploading
// under a missing parent must both stop after stat, so nothing is opened or written.
TEST(FileApiBlockingPoolTest, DiskWorkRunsOnThePoolAndTheAnswerOnTheLoop) {
    // Larger than the upload's buffer, so that it takes several writes.
    std::string const big(200 * 1024 + 7, 'x');
    struct Case {
        char const* name;
        http::Verb method;
        char const* target;
        std::string body;
        unsigned status;
        std::set<std::string> ops;   // the storage calls the request makes
    };
    Case const cases[] = {
        {"listing", http::Verb::get, "/api/files?path=docs", "", 200, {"stat", "list"}},
        {"listing a file", http::Verb::get, "/api/files?path=docs/a.md", "", 400, {"stat"}},
        {"upload", http::Verb::post, "/api/file?path=docs/new.txt", big, 204,
         {"stat", "open_write", "write", "commit"}},
        {"upload without its parent", http::Verb::post, "/api/file?path=none/new.txt", "x", 409, {"stat"}},
    };
    for (bool with_pool : {true, false}) {
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_pool ? " on the pool" : " inline"));
            // Each case gets fresh storage, so an upload from an earlier round cannot be mistaken
            // for this one's.
            auto storage = std::make_shared<RecordingStorage>();
            ASSERT_TRUE(storage->make_directory("docs"));
            auto w = storage->open_write("docs/a.md", webdav::TargetState::unknown);
            ASSERT_TRUE(w);
            ASSERT_TRUE((*w)->write(std::string_view("hello")));
            ASSERT_TRUE((*w)->commit());
            // Preparing docs/a.md noted open_write, write and commit on this thread. Left in
            // place, they would add operations to the listing cases and a second thread to the
            // upload with a pool.
            storage->threads.clear();

            app::AppState state;
            state.dav_guest = true;
            state.storage = storage;
            webdav::EngineConfig config{"/dav", storage, nullptr};
            // With a single pool thread, each operation must show exactly one id, however many
            // times it was called.
            if (with_pool) config.blocking = std::make_shared<boost::asio::thread_pool>(1);
            state.dav_engine = std::make_shared<webdav::Engine const>(std::move(config));

            http::bhttp::request_header<http::Fields> header;
            header.method(c.method);
            header.target(c.target);
            util::StringBodyReader body(c.body);
            http::Request request{header, std::nullopt, body};
            Endpoint endpoint = c.method == http::Verb::get ? fileapi::file_listing : fileapi::file_content;

            boost::asio::io_context loop(1);
            Outcome out;
            boost::asio::co_spawn(loop, serve(endpoint, state, storage.get(), request, out), boost::asio::detached);
            // Nothing of the request runs before this call. The loop runs on this thread and
            // returns once the coroutine has finished, also when that was waiting for the pool, so
            // out and the notes are complete afterwards.
            loop.run();

            EXPECT_EQ(out.status, c.status) << out.body;
            EXPECT_EQ(out.resumed_on, std::this_thread::get_id());
            // The calls the request made, each on the pool's thread with a pool, on
            // the loop's (this one) without.
            auto const seen = storage->threads.seen();
            std::set<std::string> ops;
            for (auto const& [op, threads] : seen) {
                SCOPED_TRACE(op);
                ops.insert(op);
                if (with_pool) {
                    // One id that is not this thread's can only be the pool's thread, since no
                    // other thread takes part.
                    EXPECT_EQ(threads.size(), 1u);
                    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
                } else {
                    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
                }
            }
            // Compares the sets as a whole, so a call that was left out fails just as an extra one
            // does.
            EXPECT_EQ(ops, c.ops);
            if (c.status == 204) {
                auto stored = storage->open_read("docs/new.txt");
                ASSERT_TRUE(stored);
                // One byte more than was sent: for the 204807 bytes of big, a stored file with
                // extra data would fill all 204808 and fail the comparison, instead of being cut
                // to the right length.
                std::string back(c.body.size() + 1, '\0');
                auto n = (*stored)->read_at(0, back);
                ASSERT_TRUE(n);
                back.resize(*n);
                // Compared inside EXPECT_TRUE so that a failure prints only the size and not two
                // texts of 200 KB.
                EXPECT_TRUE(back == c.body) << back.size();
            }
        }
    }
}

} // namespace

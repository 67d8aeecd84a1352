// The multistatus of a PROPFIND listing, a slice of members at a time: read and
// rendered on the blocking pool ahead of the connection, written out in order from
// the slices themselves.
#include "propfind_listing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <vector>

namespace webdav::propfind_answer {

namespace {

// A listing is read and rendered in slices of at most slice_entries members, and at
// most window_slices slices are held at once (the ones being read, rendered,
// waiting or being copied out): the pool's threads work on consecutive slices at
// the same time, and a client that does not read holds window_slices slices.
constexpr std::size_t slice_entries = 256;
constexpr std::size_t window_slices = 8;

// Members per slice for a query: slice_entries, fewer when every response is large
// (a long prop list is echoed in each one), so that a slice stays near
// slice_entries × bytes_per_response bytes whatever the query asks for.
std::size_t slice_entries_for(Query const& q) {
    std::size_t per_response = bytes_per_response;
    for (auto const& p : q.named) per_response += p.name.size() + 48;
    return std::clamp<std::size_t>(slice_entries * bytes_per_response / per_response, 1, slice_entries);
}
// A listing of at least this many slices returns its freed memory when it ends.
constexpr std::size_t trim_after_slices = 2 * window_slices;

// The href of a member of the collection whose href (with its "/") is base,
// built in out (reused from one member to the next).
std::string_view member_href(std::string& out, std::string_view base, DirEntry const& e) {
    out.assign(base);
    append_encoded_segment(out, e.name);
    if (e.stat.is_directory()) out.push_back('/');
    return out;
}

// The multistatus of a listing (Depth 1, or the recursive walk), produced a slice at
// a time as the connection takes it.
//
// The reader runs on the blocking pool, one at a time: it reads the names of the
// directory being listed a slice after the other, while the window has room, and
// posts each slice to the pool, where its names' statuses are read and its
// responses rendered. So the pool's other threads render consecutive slices at
// once while the reader goes on reading the names in order, with no thread to
// wake between one slice's names and the next. A slice is the connection's once
// rendered; it goes out in order, and its place in the window is free again once
// it was copied out. The window's free places are counted by an atomic (credits_):
// the reader that finds none is parked, and the connection that frees one starts
// it again.
//
// What it holds: the open directory being listed, the paths of the directories
// the walk has still to list, and at most window_slices slices. Shared between the
// source and the pool's tasks in flight, so that a connection that ends meanwhile
// leaves the pool's work nothing freed.
class Listing : public std::enable_shared_from_this<Listing> {
public:
    Listing(Rendering rendering, std::shared_ptr<Storage> storage, std::shared_ptr<boost::asio::thread_pool> pool,
            ResourcePath self, Stat self_stat, bool recursive)
        : rendering_(std::move(rendering)), storage_(std::move(storage)), pool_(std::move(pool)),
          recursive_(recursive), per_slice_(slice_entries_for(rendering_.query)) {
        ResponseBuilder head(rendering_, bytes_per_response);
        head.add(self, self_stat);
        auto pieces = head.take_pieces();
        head_ = std::move(pieces[0]);
        head_ += pieces[1];
        tail_ = std::move(pieces.back());
        pending_.push_back(std::move(self));
    }

    // A slice of the listing: its members, then their responses.
    struct Slice {
        std::vector<DirEntry> entries;
        std::vector<char> keep;
        DirectoryListing const* from = nullptr;   // the listing they were read from
        std::string base;                         // their collection's href
        ResourcePath dir;                         // the walk: their collection
        std::vector<ResourcePath> subdirs;        // the walk's directories among them, in order
        std::string body;                         // their responses; its room is kept from use to use
        error_code failed;                        // the listing failed here: the answer is cut short
        bool directory_over = false;              // the walk: the directory's last members
        bool last = false;                        // the document's last slice (body ends with its end)
        // Set by the step that rendered it; the connection sets awaited when it waits.
        std::atomic<int> state{pending};
    };
    static constexpr int pending = 0, ready = 1, awaited = 2;

    // Depth 1: the collection's listing, already open.
    void listing(std::unique_ptr<DirectoryListing> open) {
        current_ = std::move(open);
        dir_ = std::move(pending_.back());
        pending_.pop_back();
        base_ = dir_.href(rendering_.prefix, true);
    }

    // Starts the reader on the pool (never called without one): a rendered slice
    // that the connection waits for is announced by posting wake to ex, whose
    // loop counts it as work until the listing is gone. Any thread.
    void start(boost::asio::any_io_executor ex, std::function<void()> wake) {
        ex_ = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        wake_ = std::move(wake);
        request_step();
    }

    bool has_pool() const { return pool_ != nullptr; }
    std::string const& head() const { return head_; }
    Slice& slice(std::size_t seq) { return slices_[seq % window_slices]; }

    // Without a pool: renders the next slice on the calling thread. False when the
    // reader is stopped (the last slice, or the walk waits for restart()).
    bool step_here() {
        if (!runnable_) return false;
        runnable_ = false;
        step();
        return true;
    }

    // The connection took every slice of a directory of the walk: its
    // subdirectories are listed next (depth first, in name order), and the reader
    // goes on.
    void restart(std::vector<ResourcePath>& subdirs) {
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending_.push_back(std::move(*it));
        subdirs.clear();
        request_step();
    }

    // The connection copied a slice out: its place in the window is free.
    void release() {
        if (!pool_) return;
        if (credits_.fetch_add(1, std::memory_order_acq_rel) < 0) post_step();
    }

    // The connection has gone: the reader stops at its next step.
    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

    ~Listing() {
        if (!pool_) return;
        try {
            // A large listing's slices were allocated and freed by threads whose
            // malloc arenas keep freed memory for themselves: once it is over, they
            // give it back to the system, on the pool, off the connection's loop.
            if (read_ >= trim_after_slices) boost::asio::post(*pool_, [] { ::malloc_trim(0); });
            // The last step may drop the listing on a thread of the pool, after the
            // answer went out and the engine (the pool's other owner) was destroyed:
            // the pool is then released on the connection's executor, since a pool
            // destroyed on a thread of its own would free itself under that thread.
            if (ex_ && pool_->get_executor().running_in_this_thread())
                boost::asio::post(ex_, [pool = std::move(pool_)] {});
        } catch (std::exception const&) {
        }
    }

private:
    // The reader is to go on: posted at once when the window has a free place, else
    // parked until release() frees one.
    void request_step() {
        if (!pool_) {
            runnable_ = true;
            return;
        }
        if (credits_.fetch_sub(1, std::memory_order_acq_rel) > 0) post_step();
    }

    void post_step() {
        try {
            boost::asio::post(*pool_, [self = shared_from_this()] { self->read_ahead(); });
        } catch (std::exception const&) {
            read_ahead();   // out of memory: this thread does it
        }
    }

    // The reader (see the class comment): the names of one slice after the other,
    // each slice posted to be rendered, until the window is full or the reader
    // stops. Its last slice it renders itself, as nothing is read after it.
    void read_ahead() noexcept {
        for (;;) {
            if (cancelled_.load(std::memory_order_relaxed)) return;
            Slice& s = slice(read_++);
            if (!read_names(s)) {
                finish(s);
                return;
            }
            post_finish(s);
            if (credits_.fetch_sub(1, std::memory_order_acq_rel) <= 0) return;   // parked
        }
    }

    void post_finish(Slice& s) noexcept {
        try {
            boost::asio::post(*pool_, [self = shared_from_this(), &s] { self->finish(s); });
        } catch (std::exception const&) {
            finish(s);   // out of memory: this thread does it
        }
    }

    // Without a pool: reads and renders the next slice here. Never throws: a fault
    // (out of memory) cuts the answer short.
    void step() noexcept {
        if (cancelled_.load(std::memory_order_relaxed)) return;
        Slice& s = slice(read_++);
        if (read_names(s)) request_step();
        finish(s);
    }

    // Renders a slice whose names were read, and gives it to the connection.
    void finish(Slice& s) noexcept {
        if (cancelled_.load(std::memory_order_relaxed)) return;
        render(s);
        publish(s);
    }

    // Reads the slice's names, opening the walk's next directory when the last one is
    // done. True when the reader goes on after it.
    bool read_names(Slice& s) noexcept {
        s.entries.clear();
        s.failed = {};
        s.directory_over = s.last = false;
        try {
            if ((!current_ || current_over_) && !open_next()) {
                s.last = true;
                return false;
            }
            auto next = current_->next_names(per_slice_);
            if (!next) {
                // A listing that fails midway cannot be answered any more: the
                // answer is cut short, and the connection closes.
                s.failed = next.error();
                return false;
            }
            s.entries = std::move(*next);
            s.from = current_.get();
            s.base = base_;
            if (recursive_) s.dir = dir_;
            // The directory's last names: the slice that renders them ends its listing
            // (and with Depth 1 the document), so that the end goes out with the last
            // responses instead of in a short write of its own.
            if (s.entries.size() == per_slice_) return true;
            // The walk goes on with the next directory once every slice of this one
            // was taken (restart), which is when the next step closes it.
            if (recursive_) s.directory_over = current_over_ = true;
            else s.last = true;
        } catch (std::exception const&) {
            s.failed = make_error_code(StorageError::other);
        }
        return false;
    }

    // Opens the next directory the walk has to list; a directory that cannot be
    // listed is reported without its members. False when none is left. The
    // directory before it is closed: every slice read from it was taken.
    bool open_next() {
        current_.reset();
        current_over_ = false;
        while (!pending_.empty()) {
            dir_ = std::move(pending_.back());
            pending_.pop_back();
            auto listing = storage_->open_listing(dir_.relative());
            if (!listing) continue;
            current_ = std::move(*listing);
            base_ = dir_.href(rendering_.prefix, true);
            return true;
        }
        return false;
    }

    // Reads the statuses of a slice's members and renders their responses into its
    // body. Safe to run for several slices at once, and beside the reader: each
    // writes only its own slice.
    void render(Slice& s) noexcept {
        try {
            if (!s.failed && !s.entries.empty()) {
                s.keep.assign(s.entries.size(), 0);
                s.from->stat_entries(s.entries, s.keep);
                ResponseBuilder out(rendering_, std::move(s.body));
                std::string href;
                for (std::size_t i = 0; i < s.entries.size(); ++i) {
                    if (!s.keep[i]) continue;
                    auto& e = s.entries[i];
                    out.add(member_href(href, s.base, e), e.name, e.stat);
                    if (recursive_ && e.stat.is_directory()) s.subdirs.push_back(s.dir.child(std::move(e.name), true));
                }
                s.body = out.take_body();
            }
            if (s.last) s.body += tail_;
        } catch (std::exception const&) {
            s.failed = make_error_code(StorageError::other);
        }
        s.entries.clear();
    }

    // The slice is the connection's; a connection waiting for it is woken.
    void publish(Slice& s) noexcept {
        if (s.state.exchange(ready, std::memory_order_acq_rel) != awaited) return;
        try {
            boost::asio::post(ex_, wake_);
        } catch (std::exception const&) {
        }
    }

    Rendering rendering_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    bool recursive_;
    std::size_t per_slice_;                // members per slice (slice_entries_for)
    std::string head_;                     // the document's start and the resource's own response
    std::string tail_;                     // the document's end
    std::array<Slice, window_slices> slices_;
    boost::asio::any_io_executor ex_;      // the connection's, tracked
    std::function<void()> wake_;
    std::atomic<std::ptrdiff_t> credits_{window_slices};   // free places in the window; -1: the reader is parked
    std::atomic<bool> cancelled_{false};
    bool runnable_ = true;                 // without a pool: the reader's next step may run
    // The reader's own (one step at a time).
    std::size_t read_ = 0;                 // slices read so far
    std::vector<ResourcePath> pending_;    // directories still to list, the next at the back
    ResourcePath dir_;                     // the directory being listed
    std::string base_;                     // its href
    std::unique_ptr<DirectoryListing> current_;
    bool current_over_ = false;            // the walk: every name of current_ was read
};

// The body of a listing's answer: the slices, in order, as they are rendered (on
// the pool, see Listing), so the connection seldom waits for the disk. The source
// lends the rendered slices themselves (peek_async), so the connection writes them
// with no copy, and a slice's place in the window is free again once its last byte
// went out (consume); read and read_async copy them out instead.
class ListingSource final : public util::BodySource {
public:
    ListingSource(std::shared_ptr<Listing> listing, boost::asio::any_io_executor ex)
        : listing_(std::move(listing)), ex_(std::move(ex)) {}
    ~ListingSource() override { listing_->cancel(); }

    Listing& listing() { return *listing_; }

    // Starts the listing's reader on the pool; the wake-up reaches the timer the
    // source waits on through a weak reference, as the timer belongs to the source
    // and is destroyed with it, on the connection's thread.
    void start() {
        produced_ = std::make_shared<boost::asio::steady_timer>(ex_);
        std::weak_ptr<boost::asio::steady_timer> wake = produced_;
        listing_->start(ex_, [wake] {
            if (auto timer = wake.lock()) timer->cancel();
        });
    }

    bool lends() const override { return true; }

    boost::asio::awaitable<boost::system::result<std::size_t>> peek_async(util::BodyPieces& out) override {
        for (;;) {
            auto n = lend(out, lent_to_end_);
            if (!n || *n > 0 || last_) co_return n;
            if (!co_await next_slice()) co_return make_error_code(StorageError::other);   // not reached
        }
    }

    void consume(std::size_t n) override {
        if (!head_sent_) {
            std::size_t size = listing_->head().size();
            std::size_t take = std::min(n, size - offset_);
            offset_ += take;
            n -= take;
            if (offset_ < size) return;
            head_sent_ = true;
            offset_ = 0;
        }
        // Slices passed to their end (an empty one at once) are given back.
        while (!last_) {
            auto& s = listing_->slice(taken_);
            if (s.state.load(std::memory_order_acquire) != Listing::ready || s.failed) return;
            std::size_t take = std::min(n, s.body.size() - offset_);
            offset_ += take;
            n -= take;
            if (offset_ < s.body.size()) return;
            taken(s);
        }
    }

    boost::system::result<std::size_t> read(std::span<char> buf) override {
        // With a pool the slices are produced there, and only read_async waits for them.
        if (listing_->has_pool()) return make_error_code(std::errc::operation_not_supported);
        for (;;) {
            auto n = copy_out(buf);
            if (!n || *n > 0 || last_) return n;
            if (!listing_->step_here()) return make_error_code(StorageError::other);   // not reached
        }
    }

    boost::asio::awaitable<boost::system::result<std::size_t>> read_async(std::span<char> buf) override {
        if (!listing_->has_pool()) co_return read(buf);
        for (;;) {
            auto n = copy_out(buf);
            if (!n || *n > 0 || last_) co_return n;
            if (!co_await next_slice()) co_return make_error_code(StorageError::other);   // not reached
        }
    }

    // peek_async lent the document's end, or read copied it out.
    bool ended() const override { return !failed_ && (last_ || lent_to_end_); }

private:
    // Nothing is ready: waits until the next slice is (without a pool, renders it
    // here). False when the reader is stopped, which it is not while the answer
    // has a next slice.
    boost::asio::awaitable<bool> next_slice() {
        if (!listing_->has_pool()) co_return listing_->step_here();
        auto& state = listing_->slice(taken_).state;
        int expected = Listing::pending;
        if (state.compare_exchange_strong(expected, Listing::awaited, std::memory_order_acq_rel)) {
            produced_->expires_at(boost::asio::steady_timer::time_point::max());
            co_await produced_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return true;
    }

    // Appends spans over what is ready from the first byte not consumed on: the
    // rest of the document's start, then the slices rendered in order. to_end: the
    // document's last slice is among them. A slice that failed ends the answer once
    // every byte before it went out.
    boost::system::result<std::size_t> lend(util::BodyPieces& out, bool& to_end) {
        to_end = false;
        if (failed_) return failed_;
        consume(0);   // empty slices at the front
        std::size_t n = 0;
        auto put = [&](std::string_view bytes) {
            if (bytes.empty()) return;
            out.emplace_back(bytes.data(), bytes.size());
            n += bytes.size();
        };
        std::size_t offset = offset_;
        if (!head_sent_) {
            put(std::string_view(listing_->head()).substr(offset));
            offset = 0;
        }
        for (std::size_t seq = taken_; !last_ && seq < taken_ + window_slices; ++seq) {
            auto& s = listing_->slice(seq);
            if (s.state.load(std::memory_order_acquire) != Listing::ready) break;
            if (s.failed) {
                if (n > 0) break;
                failed_ = s.failed;
                return failed_;
            }
            put(std::string_view(s.body).substr(offset));
            offset = 0;
            if (s.last) {
                to_end = true;
                break;
            }
        }
        return n;
    }

    // Copies what is ready, in order, into buf, and passes it.
    boost::system::result<std::size_t> copy_out(std::span<char> buf) {
        pieces_.clear();
        bool to_end = false;
        auto ready = lend(pieces_, to_end);
        if (!ready) return ready;
        std::size_t n = 0;
        for (auto piece : pieces_) {
            std::size_t take = std::min(buf.size() - n, piece.size());
            std::copy_n(piece.data(), take, buf.data() + n);
            n += take;
            if (n == buf.size()) break;
        }
        consume(n);
        return n;
    }

    // The slice went out to its end: its place is free for the reader.
    void taken(Listing::Slice& s) {
        offset_ = 0;
        last_ = s.last;
        bool directory_over = s.directory_over;
        for (auto& d : s.subdirs) subdirs_.push_back(std::move(d));
        s.subdirs.clear();
        s.body.clear();
        s.state.store(Listing::pending, std::memory_order_relaxed);
        ++taken_;
        listing_->release();
        if (directory_over) listing_->restart(subdirs_);
    }

    std::shared_ptr<Listing> listing_;
    boost::asio::any_io_executor ex_;
    // What peek_async waits on while a slice is produced; cancelled once it is there.
    std::shared_ptr<boost::asio::steady_timer> produced_;
    util::BodyPieces pieces_;              // copy_out's
    std::size_t taken_ = 0;                // slices passed so far
    std::size_t offset_ = 0;               // bytes passed of the document's start or the next slice
    std::vector<ResourcePath> subdirs_;    // the walk: of the directory being taken, in name order
    bool head_sent_ = false;
    bool last_ = false;                    // the document's end was passed
    bool lent_to_end_ = false;             // the last peek_async lent the document's end
    error_code failed_;
};

} // namespace

std::unique_ptr<util::BodySource> listing_body(Rendering rendering, std::shared_ptr<Storage> storage,
                                               std::shared_ptr<boost::asio::thread_pool> pool, ResourcePath self,
                                               Stat self_stat, std::unique_ptr<DirectoryListing> open,
                                               boost::asio::any_io_executor ex) {
    bool recursive = open == nullptr;
    auto source = std::make_unique<ListingSource>(
        std::make_shared<Listing>(std::move(rendering), std::move(storage), std::move(pool), std::move(self),
                                  self_stat, recursive),
        std::move(ex));
    if (!recursive) source->listing().listing(std::move(open));
    // The first slices are read and rendered while the head goes out.
    if (source->listing().has_pool()) source->start();
    return source;
}

} // namespace webdav::propfind_answer

// PROPFIND (RFC 4918 §9.1): live properties of a resource and, with Depth 1 or
// the recursive walk, of its members. A listing's multistatus is produced as it
// goes out: a batch of members is read and rendered on the blocking pool while
// the one before it is written, and no further one until the connection took it.
#include "properties.hpp"

#include "util/cpus.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

namespace webdav {

namespace {

enum class Mode { allprop, propname, prop };

struct NamedProperty {
    std::string ns;
    std::string name;
    LiveProperty const* row;   // null for a property the engine does not know
};

struct Query {
    Mode mode = Mode::allprop;
    std::vector<NamedProperty> named;   // the prop list, or allprop's include list
    xml::Namespaces namespaces;         // of the names in it, declared on the multistatus
};

// Reads the propfind element (RFC 4918 §14.20); an empty body means allprop.
Result<Query> parse_query(std::optional<xml::Element> const& body) {
    Query q;
    if (!body) return q;
    if (!body->is(xml::dav_ns, "propfind")) return make_error_code(DavError::bad_xml);
    // Each name once, however often it is asked for: every resource answers each
    // name it was asked for, so the answer stays in proportion to the request.
    std::unordered_set<std::string> seen;
    auto collect = [&](xml::Element const& list) {
        for (auto const* el : list.elements()) {
            if (!seen.insert(el->ns + ' ' + el->name).second) continue;
            q.named.push_back({el->ns, el->name, find_live_property(el->ns, el->name)});
            q.namespaces.add(el->ns);
        }
    };
    if (auto const* prop = body->find(xml::dav_ns, "prop")) {
        q.mode = Mode::prop;
        collect(*prop);
    } else if (body->find(xml::dav_ns, "propname")) {
        q.mode = Mode::propname;
    } else if (body->find(xml::dav_ns, "allprop")) {
        q.mode = Mode::allprop;
        if (auto const* include = body->find(xml::dav_ns, "include")) collect(*include);
    } else {
        return make_error_code(DavError::bad_xml);
    }
    return q;
}

// What a response element is made of besides the resource: the query and what the
// request said of its client. Owned, so that a listing can outlive the request.
struct Rendering {
    Query query;
    std::string prefix;
    bool microsoft = false;
};

// The fixed namespaces a query's answers use, whatever resources they describe
// (every named property appears, found or not): the root declares them before the
// first response is written.
void declare_namespaces(xml::Multistatus& ms, Rendering const& r) {
    switch (r.query.mode) {
    case Mode::propname:
        for (auto const* row : propname_set()) ms.declare(row->ns);
        break;
    case Mode::allprop:
        for (auto const* row : allprop_set(r.microsoft)) ms.declare(row->ns);
        break;
    case Mode::prop: break;
    }
    for (auto const& p : r.query.named) ms.declare(p.ns);
}

class ResponseBuilder {
public:
    ResponseBuilder(Rendering const& r, std::size_t reserve) : r_(r), q_(r.query), ms_(reserve, &r.query.namespaces) {
        declare_namespaces(ms_, r_);
    }

    void add(ResourcePath const& path, Stat const& st) { add(path.href(r_.prefix, st.is_directory()), path.name(), st); }

    // A resource by its href (already encoded) and its last segment.
    void add(std::string_view href, std::string_view name, Stat const& st) {
        PropertyTarget t{name, st};
        ms_.begin_response(href);
        auto& w = ms_.writer();
        missing_.clear();
        switch (q_.mode) {
        case Mode::propname:
            ms_.begin_propstat();
            for (auto const* row : propname_set()) w.empty(row->ns, row->name);
            ms_.end_propstat(200);
            break;
        case Mode::allprop: {
            ms_.begin_propstat();
            auto set = allprop_set(r_.microsoft);
            for (auto const* row : set)
                if (row->present && row->present(t)) row->write(w, *row, t);
            // Included names are reported like a prop list, unless allprop already
            // wrote them.
            for (auto const& p : q_.named) {
                bool present = p.row && p.row->present && p.row->present(t);
                if (present && std::find(set.begin(), set.end(), p.row) != set.end()) continue;
                if (present) p.row->write(w, *p.row, t);
                else missing_.push_back(&p);
            }
            ms_.end_propstat(200);
            break;
        }
        case Mode::prop: {
            bool any_found = false;
            for (auto const& p : q_.named) {
                if (p.row && p.row->present && p.row->present(t)) {
                    if (!any_found) ms_.begin_propstat();
                    any_found = true;
                    p.row->write(w, *p.row, t);
                } else {
                    missing_.push_back(&p);
                }
            }
            if (any_found) ms_.end_propstat(200);
            // An empty prop list still gets a (empty) propstat: a response needs one.
            if (!any_found && missing_.empty()) {
                ms_.begin_propstat();
                ms_.end_propstat(200);
            }
            break;
        }
        }
        if (!missing_.empty()) {
            ms_.begin_propstat();
            for (auto const* p : missing_) w.empty(p->ns, p->name);
            ms_.end_propstat(404);
        }
        ms_.end_response();
    }

    std::string finish() { return ms_.finish(); }
    // The document as pieces: the declaration with the root's start tag, the
    // responses added since the last call, and the root's end tag. The builder is
    // left empty, its declarations kept.
    std::vector<std::string> take_pieces() {
        auto pieces = ms_.finish_pieces({});
        declare_namespaces(ms_, r_);
        return pieces;
    }
    // Bytes of responses added since the last take_pieces.
    std::size_t pending_bytes() { return ms_.writer().size(); }

private:
    Rendering const& r_;
    Query const& q_;
    xml::Multistatus ms_;
    std::vector<NamedProperty const*> missing_;
};

// Rough size of one response element, to reserve the buffer once.
constexpr std::size_t bytes_per_response = 900;
// A batch of a listing: at most this many members of one directory, read and
// rendered in slices of at least slice_entries members on the blocking pool's
// threads at once.
constexpr std::size_t batch_entries = 512;
constexpr std::size_t slice_entries = 128;

// Members per batch for a query: batch_entries, fewer when every response is large
// (a long prop list is echoed in each one), so that a batch stays near
// batch_entries × bytes_per_response bytes whatever the query asks for.
std::size_t batch_entries_for(Query const& q) {
    std::size_t per_response = bytes_per_response;
    for (auto const& p : q.named) per_response += p.name.size() + 48;
    return std::clamp<std::size_t>(batch_entries * bytes_per_response / per_response, 1, batch_entries);
}
// A listing of at least this many batches returns its freed memory when it ends.
constexpr std::size_t trim_after_batches = 2;

// The href of a member of the collection whose href (with its "/") is base,
// built in out (reused from one member to the next).
std::string_view member_href(std::string& out, std::string_view base, DirEntry const& e) {
    out.assign(base);
    append_encoded_segment(out, e.name);
    if (e.stat.is_directory()) out.push_back('/');
    return out;
}

// A 207 answer with the whole document as its body.
Response multistatus_response(std::string doc) {
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.headers.set("Content-Length", std::to_string(doc.size()));
    r.body = std::move(doc);
    return r;
}

// The multistatus of a listing (Depth 1, or the recursive walk), produced a batch
// at a time as the connection asks for it: the next names of the directory being
// listed are read, their statuses read and their responses rendered in slices on
// the blocking pool (all slices at once), and the next batch only once the
// connection has taken the last. What it holds between batches: the open directory
// being listed, the paths of the directories the walk has still to list, and one
// batch of at most batch_entries responses (ListingSource holds one more, the
// batch going out). Shared between the source and the batch being produced, so
// that a connection that ends meanwhile leaves the pool's work nothing freed.
class Listing {
public:
    Listing(Rendering rendering, std::shared_ptr<Storage> storage, std::shared_ptr<boost::asio::thread_pool> pool,
                  ResourcePath self, Stat self_stat, bool recursive)
        : rendering_(std::move(rendering)), storage_(std::move(storage)), pool_(std::move(pool)),
          head_(rendering_, bytes_per_response), recursive_(recursive), batch_(batch_entries_for(rendering_.query)) {
        head_.add(self, self_stat);
        pending_.push_back(std::move(self));
    }

    // Depth 1: the collection's listing, already open.
    void listing(std::unique_ptr<DirectoryListing> open) {
        current_ = std::move(open);
        dir_ = std::move(pending_.back());
        pending_.pop_back();
        base_ = dir_.href(rendering_.prefix, true);
    }

    // Produces the next batch into out() on the calling thread.
    void produce_here() {
        take_batch();
        for (std::size_t i = 0; i < used_; ++i) render(*slices_[i]);
        assemble();
    }

    // Produces the next batch into out() on the pool, then runs notify on ex. The
    // names are read and the first slice rendered by one pool thread; the other
    // slices are posted as plain functions, which the pool shares out to its idle
    // threads at once, and whichever slice finishes last assembles the batch.
    template <class Notify>
    static void produce(std::shared_ptr<Listing> const& self, boost::asio::any_io_executor ex, Notify notify) {
        boost::asio::post(*self->pool_, [self, ex, notify]() mutable {
            auto& l = *self;
            l.take_batch();
            if (l.used_ == 0) return l.finish(ex, std::move(notify));
            l.unrendered_.store(l.used_, std::memory_order_relaxed);
            for (std::size_t i = 1; i < l.used_; ++i) {
                try {
                    boost::asio::post(*l.pool_, [self, ex, notify, i]() mutable {
                        self->render(*self->slices_[i]);
                        self->slice_done(ex, std::move(notify));
                    });
                } catch (std::exception const&) {
                    l.render(*l.slices_[i]);
                    l.slice_done(ex, notify);
                }
            }
            l.render(*l.slices_[0]);
            l.slice_done(ex, std::move(notify));
        });
    }

    bool has_pool() const { return pool_ != nullptr; }
    // The last batch produced, its pieces in order; emptied by the caller.
    std::vector<std::string>& out() { return pieces_; }
    // The batch in out() is the document's last, or the listing failed.
    bool over() const { return finished_ || failed_; }
    error_code failure() const { return failed_; }

    // The slices of the batch being produced whose rendering has not finished.
    std::atomic<std::size_t> unrendered_{0};

    template <class Notify>
    void slice_done(boost::asio::any_io_executor const& ex, Notify notify) {
        if (unrendered_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(ex, std::move(notify));
    }

    // The batch is rendered: assembled here, on the pool, and notify runs on ex.
    template <class Notify>
    void finish(boost::asio::any_io_executor const& ex, Notify notify) {
        assemble();
        boost::asio::post(ex, std::move(notify));
    }

    // Set on the connection's executor: a batch is being produced.
    bool producing = false;

    // A large listing's batches were allocated and freed by threads whose malloc
    // arenas keep freed memory for themselves: once it is over, they give it back
    // to the system, on the pool, off the connection's loop.
    ~Listing() {
        if (batches_ < trim_after_batches || !pool_) return;
        boost::asio::post(*pool_, [] { ::malloc_trim(0); });
    }

private:
    // The members of one slice of a batch and the responses rendered for them.
    struct Slice {
        explicit Slice(Rendering const& r) : out(r, 0) {}
        ResponseBuilder out;
        std::vector<DirEntry> entries;
        std::vector<char> keep;
        std::vector<ResourcePath> subdirs;   // the walk's directories among them, in order
        std::string body;
        std::string href;
        bool failed = false;
    };

    // Takes the next batch's names, opening the walk's next directory when the last
    // one is done, and shares them out to the slices. Never throws: a fault (out of
    // memory) cuts the answer short.
    bool take_batch() noexcept {
        try {
            used_ = 0;
            std::vector<DirEntry> names;
            while (names.empty()) {
                if (!current_ && !open_next()) {
                    finished_ = true;
                    return true;
                }
                auto next = current_->next_names(batch_);
                if (!next) {
                    // A listing that fails midway cannot be answered any more: the
                    // answer is cut short, and the connection closes.
                    failed_ = next.error();
                    return false;
                }
                names = std::move(*next);
                if (names.empty()) directory_done();
            }
            // The directory's last names: the batch that renders them ends its listing
            // (and, when nothing is left, the document), so that the end goes out with
            // the last responses instead of in a short write of its own.
            directory_over_ = names.size() < batch_;
            // As many slices as the pool has CPUs for, each of at least slice_entries;
            // made when first needed and kept for the next batches.
            std::size_t most = std::max<std::size_t>(1, std::min<std::size_t>(util::usable_cpus(), batch_entries / slice_entries));
            std::size_t per = std::max(slice_entries, (names.size() + most - 1) / most);
            for (std::size_t begin = 0; begin < names.size(); begin += per, ++used_) {
                if (used_ == slices_.size()) slices_.push_back(std::make_unique<Slice>(rendering_));
                auto& slice = *slices_[used_];
                auto first = names.begin() + static_cast<std::ptrdiff_t>(begin);
                auto last = names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), begin + per));
                slice.entries.assign(std::make_move_iterator(first), std::make_move_iterator(last));
            }
            return true;
        } catch (std::exception const&) {
            failed_ = make_error_code(StorageError::other);
            used_ = 0;
            return false;
        }
    }


    // Reads the statuses of a slice's members and renders their responses. Safe to
    // run for several slices at once: each writes only its own slice.
    void render(Slice& slice) noexcept {
        try {
            slice.keep.assign(slice.entries.size(), 0);
            current_->stat_entries(slice.entries, slice.keep);
            for (std::size_t i = 0; i < slice.entries.size(); ++i) {
                if (!slice.keep[i]) continue;
                auto& e = slice.entries[i];
                slice.out.add(member_href(slice.href, base_, e), e.name, e.stat);
                if (recursive_ && e.stat.is_directory()) slice.subdirs.push_back(dir_.child(std::move(e.name), true));
            }
            slice.entries.clear();
            slice.body = std::move(slice.out.take_pieces()[1]);
        } catch (std::exception const&) {
            slice.failed = true;
        }
    }

    // The batch's pieces in order: the document's start with the resource's own
    // response before the first batch, the slices' responses, and the document's
    // end after the last batch.
    void assemble() noexcept {
        try {
            assemble_pieces();
        } catch (std::exception const&) {
            failed_ = make_error_code(StorageError::other);
        }
    }

    void assemble_pieces() {
        ++batches_;
        pieces_.clear();
        if (!started_) {
            started_ = true;
            auto head = head_.take_pieces();
            pieces_.push_back(std::move(head[0]));
            pieces_.push_back(std::move(head[1]));
        }
        for (std::size_t i = 0; i < used_; ++i) {
            auto& slice = *slices_[i];
            if (slice.failed) failed_ = make_error_code(StorageError::other);
            pieces_.push_back(std::move(slice.body));
            slice.body = {};
            for (auto& d : slice.subdirs) subdirs_.push_back(std::move(d));
            slice.subdirs.clear();
        }
        if (directory_over_) {
            directory_over_ = false;
            directory_done();
            finished_ = pending_.empty();
        }
        if (finished_) pieces_.push_back(std::move(head_.take_pieces().back()));
    }

    // The directory being listed has no names left: depth first, in name order, its
    // subdirectories are listed next.
    void directory_done() {
        current_.reset();
        for (auto it = subdirs_.rbegin(); it != subdirs_.rend(); ++it) pending_.push_back(std::move(*it));
        subdirs_.clear();
    }

    // Opens the next directory the walk has to list; a directory that cannot be
    // listed is reported without its members. False when none is left.
    bool open_next() {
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

    Rendering rendering_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<boost::asio::thread_pool> pool_;
    ResponseBuilder head_;                 // the document's start and the resource's own response
    bool recursive_;
    std::size_t batch_;                    // members per batch (batch_entries_for)
    std::vector<std::unique_ptr<Slice>> slices_;
    std::size_t used_ = 0;                 // slices in the current batch
    std::vector<ResourcePath> pending_;    // directories still to list, the next at the back
    std::vector<ResourcePath> subdirs_;    // of the directory being listed, in name order
    ResourcePath dir_;                     // the directory being listed
    std::string base_;                     // its href
    std::unique_ptr<DirectoryListing> current_;
    std::vector<std::string> pieces_;      // the batch produced last
    bool started_ = false;
    bool finished_ = false;
    bool directory_over_ = false;          // the batch holds the directory's last names
    std::size_t batches_ = 0;
    error_code failed_;
};


// The body of a listing's answer. While one batch goes out, the next is produced
// (on the pool, see Listing::produce), so the connection seldom waits for the
// disk; at most two batches are held, the one being written and the next.
class ListingSource final : public util::BodySource {
public:
    explicit ListingSource(std::shared_ptr<Listing> listing) : listing_(std::move(listing)) {}

    Listing& listing() { return *listing_; }

    boost::system::result<std::size_t> read(std::span<char> buf) override {
        for (;;) {
            if (drained() && !last_) {
                listing_->produce_here();
                take();
            }
            // A batch whose members all vanished gives no bytes, but is not the end.
            auto n = copy_out(buf);
            if (!n || *n > 0 || last_) return n;
        }
    }

    boost::asio::awaitable<boost::system::result<std::size_t>> read_async(std::span<char> buf) override {
        if (!listing_->has_pool()) co_return read(buf);
        auto ex = co_await boost::asio::this_coro::executor;
        if (!produced_) produced_ = std::make_shared<boost::asio::steady_timer>(ex);
        for (;;) {
            if (drained() && !last_) {
                if (!next_) start(ex);
                if (listing_->producing) {
                    produced_->expires_at(boost::asio::steady_timer::time_point::max());
                    co_await produced_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                }
                take();
                if (!last_) start(ex);
            }
            auto n = copy_out(buf);
            if (!n || *n > 0 || last_) co_return n;
        }
    }

    bool ended() const override { return last_ && drained() && !failed_; }

private:
    // Starts producing the next batch on the connection's executor ex; the
    // producer holds the listing, so it may outlive this source (a connection
    // that ends meanwhile).
    //
    // The work in flight counts as work of the connection's executor until its
    // notice has run there, so that executor's loop cannot run dry (and its
    // context be destroyed) while the pool still holds the work. The notice reaches
    // the waiting timer through a weak reference: the timer belongs to this source
    // and is destroyed with it, on the connection's thread.
    void start(boost::asio::any_io_executor const& ex) {
        auto l = listing_;
        next_ = true;
        l->producing = true;
        auto tracked = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
        std::weak_ptr<boost::asio::steady_timer> wake = produced_;
        Listing::produce(l, tracked, [l, wake] {
            l->producing = false;
            if (auto timer = wake.lock()) timer->cancel();
        });
    }

    // Takes the batch produced last.
    void take() {
        next_ = false;
        pieces_.swap(listing_->out());
        listing_->out().clear();
        piece_ = offset_ = 0;
        last_ = listing_->over();
        if (!failed_) failed_ = listing_->failure();
    }

    bool drained() const { return piece_ == pieces_.size(); }

    boost::system::result<std::size_t> copy_out(std::span<char> buf) {
        if (failed_) return failed_;
        std::size_t n = 0;
        while (n < buf.size() && piece_ < pieces_.size()) {
            auto const& p = pieces_[piece_];
            std::size_t take = std::min(buf.size() - n, p.size() - offset_);
            std::copy_n(p.data() + offset_, take, buf.data() + n);
            n += take;
            offset_ += take;
            if (offset_ == p.size()) {
                ++piece_;
                offset_ = 0;
            }
        }
        return n;
    }

    std::shared_ptr<Listing> listing_;
    // What read_async waits on while a batch is produced; cancelled once it is there.
    std::shared_ptr<boost::asio::steady_timer> produced_;
    std::vector<std::string> pieces_;      // the batch going out
    std::size_t piece_ = 0;
    std::size_t offset_ = 0;
    bool last_ = false;                    // pieces_ holds the document's end
    bool next_ = false;                    // the next batch was started (it may be there)
    error_code failed_;
};

Response with_pragma(Response r) {
    // Every PROPFIND answer, failures included, tells caches to keep out.
    r.headers.set("pragma", "no-cache");
    return r;
}

} // namespace

boost::asio::awaitable<Response> propfind(Context& ctx) {
    // Depth 0 and 1 are served; infinity (or none) only for the litmus test suite.
    auto depth = parse_depth(ctx);
    if (!depth) co_return with_pragma(failure_response(depth.error()));
    Depth d = depth->value_or(Depth::infinity);
    if (d == Depth::infinity) {
        auto litmus = ctx.header("x-litmus");
        if (!litmus || litmus->empty()) {
            // RFC 4918 §9.1: a server may refuse infinite depth with this precondition.
            Response r;
            r.status = 403;
            r.body = xml::propfind_finite_depth_body();
            r.headers.set("Content-Type", "application/xml; charset=utf-8");
            r.headers.set("Content-Length", std::to_string(r.body.size()));
            co_return with_pragma(std::move(r));
        }
    }

    // Read what is asked for.
    auto body = co_await read_xml_body(ctx);
    if (!body) co_return with_pragma(failure_response(body.error()));
    auto query = parse_query(*body);
    if (!query) co_return with_pragma(failure_response(query.error()));
    Rendering rendering{std::move(*query), std::string(ctx.prefix()), ctx.microsoft};

    // The resource itself.
    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return with_pragma(failure_response(st.error()));

    // One resource: a small answer, sent with its length.
    if (d == Depth::zero || !st->is_directory()) {
        ResponseBuilder out(rendering, bytes_per_response);
        out.add(ctx.path, *st);
        co_return with_pragma(multistatus_response(out.finish()));
    }

    // A listing: its length is unknown until its end, so it goes out chunked (or,
    // for HTTP/1.0, up to the end of the connection).
    auto source = std::make_unique<ListingSource>(std::make_shared<Listing>(
        std::move(rendering), ctx.config.storage, ctx.config.blocking, ctx.path, *st, d == Depth::infinity));
    if (d == Depth::one) {
        // The collection's names are read before the answer starts, so that a
        // collection that cannot be listed gets its failure as the answer.
        auto listing = co_await run_blocking(ctx, [&] { return ctx.storage.open_listing(ctx.path.relative()); });
        if (!listing) co_return with_pragma(failure_response(listing.error()));
        source->listing().listing(std::move(*listing));
    }
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.stream = std::move(source);
    co_return with_pragma(std::move(r));
}

} // namespace webdav

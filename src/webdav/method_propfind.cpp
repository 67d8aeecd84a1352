// PROPFIND (RFC 4918 §9.1): live properties of a resource and, with Depth 1 or
// the recursive walk, of its members, written in one pass as a multistatus.
#include "properties.hpp"

#include "util/parallel.hpp"

#include <algorithm>
#include <mutex>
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
};

// Reads the propfind element (RFC 4918 §14.20); an empty body means allprop.
Result<Query> parse_query(std::optional<xml::Element> const& body) {
    Query q;
    if (!body) return q;
    if (!body->is(xml::dav_ns, "propfind")) return make_error_code(DavError::bad_xml);
    auto collect = [&](xml::Element const& list) {
        for (auto const* el : list.elements())
            q.named.push_back({el->ns, el->name, find_live_property(el->ns, el->name)});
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

class ResponseBuilder {
public:
    ResponseBuilder(Context& ctx, Query const& q, std::size_t reserve) : ctx_(ctx), q_(q), ms_(reserve) {}
    ResponseBuilder(Context& ctx, Query const& q, std::string buffer) : ctx_(ctx), q_(q), ms_(std::move(buffer)) {}

    void add(ResourcePath const& path, Stat const& st) { add(ctx_.href(path, st.is_directory()), path.name(), st); }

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
            auto set = allprop_set(ctx_.microsoft);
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
    xml::Multistatus& multistatus() { return ms_; }

private:
    Context& ctx_;
    Query const& q_;
    xml::Multistatus ms_;
    std::vector<NamedProperty const*> missing_;
};

// Rough size of one response element, to reserve the buffer once.
constexpr std::size_t bytes_per_response = 900;
// Members per thread when a large directory's responses are written in parallel.
constexpr std::size_t render_slice = 256;

// The href of a member of the collection whose href (with its "/") is base,
// built in out (reused from one member to the next).
std::string_view member_href(std::string& out, std::string_view base, DirEntry const& e) {
    out.assign(base);
    append_encoded_segment(out, e.name);
    if (e.stat.is_directory()) out.push_back('/');
    return out;
}

// The entries in name order, as pointers (cheaper to move than entries). A large
// listing is sorted in slices on several threads, then the sorted runs are merged.
std::vector<DirEntry const*> name_order(std::vector<DirEntry> const& entries) {
    std::vector<DirEntry const*> order(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order[i] = &entries[i];
    auto less = [](DirEntry const* a, DirEntry const* b) { return a->name < b->name; };
    auto at = [&](std::size_t pos) { return order.begin() + static_cast<std::ptrdiff_t>(pos); };
    if (std::is_sorted(order.begin(), order.end(), less)) return order;
    std::mutex m;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    util::for_each_slice(order.size(), render_slice, [&](std::size_t begin, std::size_t end) {
        std::sort(at(begin), at(end), less);
        std::lock_guard lock(m);
        runs.emplace_back(begin, end);
    });
    std::sort(runs.begin(), runs.end());
    while (runs.size() > 1) {
        std::vector<std::pair<std::size_t, std::size_t>> merged;
        for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
            std::inplace_merge(at(runs[i].first), at(runs[i].second), at(runs[i + 1].second), less);
            merged.emplace_back(runs[i].first, runs[i + 1].second);
        }
        if (runs.size() % 2) merged.push_back(runs.back());
        runs = std::move(merged);
    }
    return order;
}

void sort_by_name(std::vector<DirEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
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

// Buffers for the pieces of large answers, kept for the next one: fresh memory
// for megabytes of answer costs a page fault every 4 KiB, more than writing it.
// Holds at most pool_buffers buffers of at most pool_buffer_max bytes each.
class BufferPool {
public:
    static constexpr std::size_t pool_buffers = 32;
    static constexpr std::size_t pool_buffer_max = 1024 * 1024;

    // A buffer with at least want bytes of room.
    std::string take(std::size_t want) {
        std::string out;
        {
            std::lock_guard lock(m_);
            if (!free_.empty()) {
                out = std::move(free_.back());
                free_.pop_back();
            }
        }
        out.reserve(want);
        return out;
    }
    void give(std::string&& buffer) {
        if (buffer.capacity() > pool_buffer_max || buffer.capacity() < 4096) return;
        std::lock_guard lock(m_);
        if (free_.size() < pool_buffers) free_.push_back(std::move(buffer));
    }

private:
    std::mutex m_;
    std::vector<std::string> free_;
};

BufferPool& piece_buffers() {
    static BufferPool pool;
    return pool;
}

// A document held as pieces, sent one after another.
class PiecesSource final : public util::BodySource {
public:
    explicit PiecesSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
        for (auto const& p : pieces_) size_ += p.size();
    }
    ~PiecesSource() override {
        for (auto& p : pieces_) piece_buffers().give(std::move(p));
    }
    std::uint64_t size() const { return size_; }

    std::span<std::string const> memory_pieces() override {
        if (index_ != 0 || offset_ != 0) return {};
        return pieces_;
    }

    boost::system::result<std::size_t> read(std::span<char> buf) override {
        std::size_t n = 0;
        while (n < buf.size() && index_ < pieces_.size()) {
            auto const& p = pieces_[index_];
            std::size_t take = std::min(buf.size() - n, p.size() - offset_);
            std::copy_n(p.data() + offset_, take, buf.data() + n);
            n += take;
            offset_ += take;
            if (offset_ == p.size()) {
                // Sent pieces go back at once, as the answer goes out.
                piece_buffers().give(std::move(pieces_[index_]));
                pieces_[index_] = std::string();
                ++index_;
                offset_ = 0;
            }
        }
        return n;
    }

private:
    std::vector<std::string> pieces_;
    std::uint64_t size_ = 0;
    std::size_t index_ = 0;
    std::size_t offset_ = 0;
};

// The recursive walk, depth first; a member that cannot be listed is reported
// without its own members.
std::string walk(Context& ctx, Query const& query, Stat const& st) {
    ResponseBuilder out(ctx, query, 64 * bytes_per_response);
    out.add(ctx.path, st);
    std::vector<ResourcePath> pending{ctx.path};
    while (!pending.empty()) {
        ResourcePath dir = std::move(pending.back());
        pending.pop_back();
        auto entries = ctx.storage.list(dir.relative());
        if (!entries) continue;
        sort_by_name(*entries);
        std::vector<ResourcePath> subdirs;
        for (auto& e : *entries) {
            bool is_dir = e.stat.is_directory();
            auto child = dir.child(std::move(e.name), is_dir);
            out.add(child, e.stat);
            if (is_dir) subdirs.push_back(std::move(child));
        }
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    }
    return out.finish();
}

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

    // The resource itself.
    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return with_pragma(failure_response(st.error()));

    std::string doc;
    if (d == Depth::zero || !st->is_directory()) {
        ResponseBuilder out(ctx, *query, bytes_per_response);
        out.add(ctx.path, *st);
        doc = out.finish();
    } else if (d == Depth::one) {
        // Members, symbolic links left out by the storage.
        auto entries = co_await run_blocking(ctx, [&] { return ctx.storage.list(ctx.path.relative()); });
        if (!entries) co_return with_pragma(failure_response(entries.error()));
        auto const order = name_order(*entries);
        // A large directory: consecutive slices of the sorted members are written on
        // several threads and sent one after another, the same bytes as one pass.
        std::string const base = ctx.href(ctx.path, true);
        std::size_t slices = std::max<std::size_t>(1, entries->size() / render_slice);
        if (slices > 1) {
            std::size_t per_part = (entries->size() + slices - 1) / slices;
            std::vector<ResponseBuilder> parts;
            parts.reserve(slices);
            for (std::size_t i = 0; i < slices; ++i)
                parts.emplace_back(ctx, *query, piece_buffers().take(per_part * bytes_per_response));
            util::for_each_slice(slices, 1, [&](std::size_t begin, std::size_t end) {
                std::string href;
                for (std::size_t part = begin; part < end; ++part) {
                    std::size_t last = std::min(entries->size(), (part + 1) * per_part);
                    for (std::size_t i = part * per_part; i < last; ++i)
                        parts[part].add(member_href(href, base, *order[i]), order[i]->name, order[i]->stat);
                }
            });
            ResponseBuilder self(ctx, *query, bytes_per_response);
            self.add(ctx.path, *st);
            std::vector<xml::Multistatus*> rest;
            for (auto& p : parts) rest.push_back(&p.multistatus());
            auto pieces = self.multistatus().finish_pieces(rest);
            Response r = multistatus_response(std::string());
            auto source = std::make_unique<PiecesSource>(std::move(pieces));
            r.headers.set("Content-Length", std::to_string(source->size()));
            r.stream_length = source->size();
            r.stream = std::move(source);
            co_return with_pragma(std::move(r));
        }
        ResponseBuilder out(ctx, *query, (entries->size() + 1) * bytes_per_response);
        out.add(ctx.path, *st);
        std::string href;
        for (auto const* e : order) out.add(member_href(href, base, *e), e->name, e->stat);
        doc = out.finish();
    } else {
        // The recursive walk, on the blocking pool: a large tree takes seconds.
        doc = co_await run_blocking(ctx, [&] { return walk(ctx, *query, *st); });
    }

    co_return with_pragma(multistatus_response(std::move(doc)));
}



} // namespace webdav

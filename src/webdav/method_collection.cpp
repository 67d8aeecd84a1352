// MKCOL, DELETE, COPY and MOVE (RFC 4918 §9.3, §9.6, §9.8, §9.9).
#include "methods.hpp"
#include "webdav/xml_writer.hpp"

namespace webdav {

namespace {

// A member that could not be handled, for the multistatus answer.
struct MemberFailure {
    std::string href;
    unsigned status;
};

// Failures rendered per batch of the answer.
constexpr std::size_t failures_per_batch = 512;

// Writes the responses for failures [begin, end).
void add_failures(xml::Multistatus& ms, std::vector<MemberFailure> const& failures, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        ms.begin_response(failures[i].href);
        ms.status(failures[i].status);
        ms.end_response();
    }
}

// The multistatus of many failures (a large tree that could not be removed),
// rendered a batch at a time as the connection takes it: the hrefs are held, the
// answer never whole.
class FailureSource final : public util::BodySource {
public:
    explicit FailureSource(std::vector<MemberFailure> failures) : failures_(std::move(failures)) {}

    boost::system::result<std::size_t> read(std::span<char> buf) override {
        if (pos_ == batch_.size() && !ended()) produce();
        std::size_t n = std::min(buf.size(), batch_.size() - pos_);
        std::copy_n(batch_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }
    bool ended() const override { return next_ == failures_.size() && done_ && pos_ == batch_.size(); }

private:
    void produce() {
        std::size_t end = std::min(failures_.size(), next_ + failures_per_batch);
        add_failures(ms_, failures_, next_, end);
        auto pieces = ms_.finish_pieces({});
        batch_ = next_ == 0 ? std::move(pieces.front()) + pieces[1] : std::move(pieces[1]);
        next_ = end;
        if (next_ == failures_.size()) {
            batch_ += pieces.back();
            done_ = true;
        }
        pos_ = 0;
    }

    std::vector<MemberFailure> failures_;
    xml::Multistatus ms_;
    std::size_t next_ = 0;
    std::string batch_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

Response multistatus(std::vector<MemberFailure> failures) {
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    // A small answer goes out whole, with its length; a large one as it is rendered.
    if (failures.size() <= failures_per_batch) {
        xml::Multistatus ms;
        add_failures(ms, failures, 0, failures.size());
        r.body = ms.finish();
    } else {
        r.stream = std::make_unique<FailureSource>(std::move(failures));
    }
    return r;
}

unsigned status_of(boost::system::error_code ec) { return failure_status(ec).status; }

// Removes the tree at path (a directory), depth first. Failures of members are
// collected; a directory whose member failed is left in place without an entry of
// its own (RFC 4918 §9.6.1: its failure follows from the member's).
bool remove_tree(Context const& ctx, ResourcePath const& path, std::vector<MemberFailure>& failures) {
    auto entries = ctx.storage.list(path.relative(), true);
    if (!entries) {
        failures.push_back({ctx.href(path, true), status_of(entries.error())});
        return false;
    }
    bool ok = true;
    for (auto const& e : *entries) {
        bool dir = e.stat.is_directory() && !e.stat.symlink;
        ResourcePath child = path.child(e.name, dir);
        if (dir) {
            ok = remove_tree(ctx, child, failures) && ok;
        } else if (auto r = ctx.storage.remove_file(child.relative()); !r) {
            failures.push_back({ctx.href(child, false), status_of(r.error())});
            ok = false;
        }
    }
    if (!ok) return false;
    if (auto r = ctx.storage.remove_directory(path.relative()); !r) {
        failures.push_back({ctx.href(path, true), status_of(r.error())});
        return false;
    }
    return true;
}

// Removes whatever is at path; the failures say what stayed.
bool remove_any(Context const& ctx, ResourcePath const& path, Stat const& st, std::vector<MemberFailure>& failures) {
    if (st.is_directory()) return remove_tree(ctx, path, failures);
    if (auto r = ctx.storage.remove_file(path.relative()); !r) {
        failures.push_back({ctx.href(path, false), status_of(r.error())});
        return false;
    }
    return true;
}

// Copies the tree from to to (to does not exist), depth first; members that fail
// are collected under their destination href.
void copy_tree(Context const& ctx, ResourcePath const& from, ResourcePath const& to, bool recursive,
               std::vector<MemberFailure>& failures) {
    if (auto r = ctx.storage.make_directory(to.relative()); !r) {
        failures.push_back({ctx.href(to, true), status_of(r.error())});
        return;
    }
    if (!recursive) return;
    auto entries = ctx.storage.list(from.relative());
    if (!entries) {
        failures.push_back({ctx.href(to, true), status_of(entries.error())});
        return;
    }
    for (auto const& e : *entries) {
        bool dir = e.stat.is_directory();
        if (dir) {
            copy_tree(ctx, from.child(e.name, true), to.child(e.name, true), true, failures);
        } else if (e.stat.type == EntryType::file) {
            if (auto r = ctx.storage.copy_file(from.child(e.name).relative(), to.child(e.name).relative()); !r)
                failures.push_back({ctx.href(to.child(e.name), false), status_of(r.error())});
        }
    }
}

} // namespace

boost::asio::awaitable<Response> mkcol(Context& ctx) {
    // RFC 4918 §9.3: a body this server does not understand is 415.
    auto body = co_await read_body(ctx, 64 * 1024);
    if (!body) {
        if (body.error() == DavError::too_large) co_return status_response(415, true);
        co_return failure_response(body.error());
    }
    if (!body->empty()) co_return status_response(415);
    if (ctx.path.is_root()) co_return failure_response(make_error_code(StorageError::exists));
    auto r = ctx.storage.make_directory(ctx.path.relative());
    if (!r) {
        // A missing or non-collection parent is a conflict (RFC 4918 §9.3.1).
        if (r.error() == StorageError::not_found || r.error() == StorageError::not_directory)
            co_return status_response(409);
        co_return failure_response(r.error());
    }
    co_return status_response(201);
}

boost::asio::awaitable<Response> remove(Context& ctx) {
    // The root collection is the content directory itself: never deleted.
    if (ctx.path.is_root()) co_return status_response(403);
    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return failure_response(st.error());
    auto depth = parse_depth(ctx);
    if (!depth) co_return failure_response(depth.error());
    // RFC 4918 §9.6.1: DELETE on a collection acts as Depth infinity, and no other.
    if (st->is_directory() && *depth && **depth != Depth::infinity) co_return status_response(400);
    if (auto refusal = check_preconditions(ctx, *st, false)) co_return status_response(*refusal);

    // The tree is removed on the blocking pool: a large one takes seconds.
    std::vector<MemberFailure> failures;
    bool removed = co_await run_blocking(ctx, [&] { return remove_any(ctx, ctx.path, *st, failures); });
    if (removed) co_return status_response(204);
    // One failure of the resource itself is answered with its status.
    if (failures.size() == 1 && failures.front().href == ctx.href(ctx.path, st->is_directory()))
        co_return status_response(failures.front().status);
    co_return multistatus(std::move(failures));
}

boost::asio::awaitable<Response> copy_or_move(Context& ctx, bool move) {
    auto destination = ctx.header("destination");
    if (!destination) co_return status_response(400);
    auto dest = resolve_destination(*destination, ctx.header("host").value_or(""), ctx.prefix());
    if (!dest) co_return failure_response(dest.error());

    auto depth = parse_depth(ctx);
    if (!depth) co_return failure_response(depth.error());
    Depth d = depth->value_or(Depth::infinity);
    // RFC 4918 §9.8.3 and §9.9.2: COPY takes 0 or infinity, MOVE only infinity.
    if (d == Depth::one || (move && d != Depth::infinity)) co_return status_response(400);

    bool overwrite = true;
    if (auto v = ctx.header("overwrite")) {
        if (*v == "F" || *v == "f")
            overwrite = false;
        else if (*v != "T" && *v != "t")
            co_return status_response(400);
    }

    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return failure_response(st.error());
    if (auto refusal = check_preconditions(ctx, *st, false)) co_return status_response(*refusal);
    bool dir = st->is_directory();

    // RFC 4918 §9.8.5: source and destination the same resource is 403; so is a
    // collection copied into itself and the root as destination or moved source.
    if (dest->segments == ctx.path.segments) co_return status_response(403);
    if (dir && ctx.path.contains(*dest)) co_return status_response(403);
    if (dest->is_root() || (move && ctx.path.is_root())) co_return status_response(403);

    // The destination's parent must be an existing collection (RFC 4918 §9.8.5: 409).
    auto parent = ctx.storage.stat(dest->parent().relative());
    if (!parent || !parent->is_directory()) co_return status_response(409);

    bool existed = false;
    if (auto target = ctx.storage.stat(dest->relative())) {
        existed = true;
        if (!overwrite) co_return status_response(412);
        // RFC 4918 §9.8.4, §9.9.3: overwriting deletes the destination first.
        std::vector<MemberFailure> failures;
        bool removed = co_await run_blocking(ctx, [&] { return remove_any(ctx, *dest, *target, failures); });
        if (!removed) {
            if (failures.size() == 1) co_return status_response(failures.front().status);
            co_return multistatus(std::move(failures));
        }
    } else if (target.error() != StorageError::not_found) {
        co_return failure_response(target.error());
    }

    unsigned done = existed ? 204 : 201;
    if (move) {
        auto r = co_await run_blocking(ctx, [&] { return ctx.storage.rename(ctx.path.relative(), dest->relative()); });
        if (!r) co_return failure_response(r.error());
        co_return status_response(done);
    }
    if (!dir) {
        // Copying the bytes of a large file takes long: on the blocking pool.
        auto r = co_await run_blocking(ctx, [&] { return ctx.storage.copy_file(ctx.path.relative(), dest->relative()); });
        if (!r) co_return failure_response(r.error());
        co_return status_response(done);
    }
    std::vector<MemberFailure> failures;
    co_await run_blocking(ctx, [&] {
        copy_tree(ctx, ctx.path, *dest, d == Depth::infinity, failures);
        return true;
    });
    if (failures.empty()) co_return status_response(done);
    if (failures.size() == 1 && failures.front().href == ctx.href(*dest, true))
        co_return status_response(failures.front().status);
    co_return multistatus(std::move(failures));
}

} // namespace webdav

// MKCOL, DELETE, COPY and MOVE (RFC 4918 §9.3, §9.6, §9.8, §9.9).
#include "methods.hpp"
#include "webdav/xml_writer.hpp"

#include <boost/asio/post.hpp>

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

// The resource path of a storage path.
ResourcePath path_of(std::string_view relative) {
    ResourcePath p;
    while (!relative.empty()) {
        auto slash = relative.find('/');
        p.segments.emplace_back(relative.substr(0, slash));
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return p;
}

// The failures of a tree walk as entries of the answer.
std::vector<MemberFailure> member_failures(Context const& ctx, std::vector<TreeFailure> const& failures) {
    std::vector<MemberFailure> out;
    out.reserve(failures.size());
    for (auto const& f : failures) out.push_back({ctx.href(path_of(f.path), f.directory), status_of(f.error)});
    return out;
}

// The answer to a walk over the tree at path that left failures: the status of
// the resource itself when it alone failed, else a multistatus of the members.
Response walk_failed(Context const& ctx, ResourcePath const& path, std::vector<TreeFailure> const& failures) {
    if (failures.size() == 1 && failures.front().path == path.relative())
        return status_response(status_of(failures.front().error));
    return multistatus(member_failures(ctx, failures));
}

// Posts tasks to the engine's blocking pool, so that a walk over a large folder
// (DELETE, COPY) has several of its threads work on it at once: each unlink or
// file copy mostly waits on the file system. None without a pool.
Spread pool_spread(Context const& ctx) {
    if (!ctx.config.blocking) return {};
    return [pool = ctx.config.blocking](std::function<void()> task) { boost::asio::post(*pool, std::move(task)); };
}

// Makes a whole copy of from at to (absent): should any of it fail, nothing stays
// at to, and the first failure is returned. uncopyable says what becomes of links
// and special files in a tree; spread, where its walk may run parts of the work.
error_code copy_whole(Storage& storage, std::string const& from, std::string const& to, bool dir, bool recursive,
                      Uncopyable uncopyable = Uncopyable::leave_out, Spread const& spread = {}) {
    if (!dir) {
        auto r = storage.copy_file(from, to);
        return r ? error_code{} : r.error();
    }
    auto failures = storage.copy_tree(from, to, recursive, uncopyable, spread);
    if (failures.empty()) return {};
    storage.remove_tree(to);
    return failures.front().error;
}

// Moves from to to (absent) by a rename; between two file systems, where no
// rename can, by a whole copy (RFC 4918 §9.9: a MOVE is a COPY, then a DELETE of
// the source), and then copied is set: the source is the caller's to remove once
// the move is complete. A tree holding a link or a special file is not moved that
// way (not_supported), as the copy could not carry it and the removal of the
// source would lose it.
error_code move_whole(Storage& storage, std::string const& from, std::string const& to, bool dir, bool& copied) {
    copied = false;
    auto r = storage.rename(from, to);
    if (r) return {};
    if (r.error() != StorageError::not_supported) return r.error();
    copied = true;
    return copy_whole(storage, from, to, dir, true, Uncopyable::fail);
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

    // The walk never follows a link: a link goes as a link, whatever it leads to.
    // It runs on the blocking pool: a large tree takes seconds.
    Spread const spread = pool_spread(ctx);
    auto failures = co_await run_blocking(ctx, [&] { return ctx.storage.remove_tree(ctx.path.relative(), spread); });
    if (failures.empty()) co_return status_response(204);
    co_return walk_failed(ctx, ctx.path, failures);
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

    // Upload temporaries are never addressed, as destination either.
    if (names_temporary(*dest)) co_return status_response(403);

    std::optional<Stat> target;
    if (auto t = ctx.storage.stat(dest->relative())) {
        if (!overwrite) co_return status_response(412);
        // A FIFO, socket or device is never written, so nothing is copied onto one.
        if (!move && t->type == EntryType::other)
            co_return failure_response(make_error_code(StorageError::permission_denied));
        target = *t;
    } else if (t.error() != StorageError::not_found) {
        co_return failure_response(t.error());
    }
    bool const recursive = d == Depth::infinity;
    std::string const from = ctx.path.relative();
    std::string const to = dest->relative();

    // After a move by copy, the source goes last; members of it that stay are
    // reported (RFC 4918 §9.9.4).
    auto moved = [&](bool copied, unsigned status) {
        if (!copied) return status_response(status);
        auto left = ctx.storage.remove_tree(from);
        return left.empty() ? status_response(status) : walk_failed(ctx, ctx.path, left);
    };

    // Every step from here on may take long (a large file's bytes, a tree): each
    // runs on the blocking pool.
    if (!target) {
        if (move) {
            bool copied = false;
            auto ec = co_await run_blocking(ctx, [&] { return move_whole(ctx.storage, from, to, dir, copied); });
            if (ec) co_return failure_response(ec);
            co_return co_await run_blocking(ctx, [&] { return moved(copied, 201); });
        }
        if (!dir) {
            auto r = co_await run_blocking(ctx, [&] { return ctx.storage.copy_file(from, to); });
            if (!r) co_return failure_response(r.error());
            co_return status_response(201);
        }
        // Members that fail are reported; the others are copied (RFC 4918 §9.8.8).
        Spread const spread = pool_spread(ctx);
        auto failures = co_await run_blocking(
            ctx, [&] { return ctx.storage.copy_tree(from, to, recursive, Uncopyable::leave_out, spread); });
        if (failures.empty()) co_return status_response(201);
        co_return walk_failed(ctx, *dest, failures);
    }

    // Overwriting (RFC 4918 §9.8.4, §9.9.3) replaces the destination, which is not
    // removed first: should the copy fail, the destination stays as it was. A file
    // copied onto a file is written beside it and renamed over it, as a PUT is.
    if (!move && !dir && target->type == EntryType::file) {
        auto r = co_await run_blocking(ctx, [&] { return ctx.storage.copy_file(from, to); });
        if (!r) co_return failure_response(r.error());
        co_return status_response(204);
    }
    // Otherwise the new resource is made beside the destination under a temporary
    // name, swapped in for it, and the old one, now under the temporary name,
    // removed last.
    std::string const temp = temporary_path_beside(to);
    bool copied = false;
    auto ec = co_await run_blocking(ctx, [&] {
        return move ? move_whole(ctx.storage, from, temp, dir, copied)
                    : copy_whole(ctx.storage, from, temp, dir, recursive, Uncopyable::leave_out, pool_spread(ctx));
    });
    if (ec) co_return failure_response(ec);
    co_return co_await run_blocking(ctx, [&] {
        if (auto r = ctx.storage.exchange(temp, to); !r) {
            // Back as before: a renamed source returns, a copy goes.
            if (move && !copied)
                ctx.storage.rename(temp, from);
            else
                ctx.storage.remove_tree(temp);
            return failure_response(r.error());
        }
        // Whatever of the old destination cannot be removed stays under its
        // temporary name: never listed, and removed with its folder.
        ctx.storage.remove_tree(temp);
        return moved(copied, 204);
    });
}

} // namespace webdav

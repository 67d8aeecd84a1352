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

Response multistatus(std::vector<MemberFailure> const& failures) {
    xml::Multistatus ms;
    for (auto const& f : failures) {
        ms.begin_response(f.href);
        ms.status(f.status);
        ms.end_response();
    }
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.body = ms.finish();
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

// Makes a whole copy of from at to (absent): should any of it fail, nothing stays
// at to, and the first failure is returned.
error_code copy_whole(Storage& storage, std::string const& from, std::string const& to, bool dir, bool recursive) {
    if (!dir) {
        auto r = storage.copy_file(from, to);
        return r ? error_code{} : r.error();
    }
    auto failures = storage.copy_tree(from, to, recursive);
    if (failures.empty()) return {};
    storage.remove_tree(to);
    return failures.front().error;
}

// Moves from to to (absent) by a rename; between two file systems, where no
// rename can, by a whole copy (RFC 4918 §9.9: a MOVE is a COPY, then a DELETE of
// the source), and then copied is set: the source is the caller's to remove once
// the move is complete.
error_code move_whole(Storage& storage, std::string const& from, std::string const& to, bool dir, bool& copied) {
    copied = false;
    auto r = storage.rename(from, to);
    if (r) return {};
    if (r.error() != StorageError::not_supported) return r.error();
    copied = true;
    return copy_whole(storage, from, to, dir, true);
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
    auto failures = ctx.storage.remove_tree(ctx.path.relative());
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

    if (!target) {
        if (move) {
            bool copied = false;
            if (auto ec = move_whole(ctx.storage, from, to, dir, copied)) co_return failure_response(ec);
            co_return moved(copied, 201);
        }
        if (!dir) {
            auto r = ctx.storage.copy_file(from, to);
            if (!r) co_return failure_response(r.error());
            co_return status_response(201);
        }
        // Members that fail are reported; the others are copied (RFC 4918 §9.8.8).
        auto failures = ctx.storage.copy_tree(from, to, recursive);
        if (failures.empty()) co_return status_response(201);
        co_return walk_failed(ctx, *dest, failures);
    }

    // Overwriting (RFC 4918 §9.8.4, §9.9.3) replaces the destination, which is not
    // removed first: should the copy fail, the destination stays as it was. A file
    // copied onto a file is written beside it and renamed over it, as a PUT is.
    if (!move && !dir && target->type == EntryType::file) {
        auto r = ctx.storage.copy_file(from, to);
        if (!r) co_return failure_response(r.error());
        co_return status_response(204);
    }
    // Otherwise the new resource is made beside the destination under a temporary
    // name, swapped in for it, and the old one, now under the temporary name,
    // removed last.
    std::string const temp = temporary_path_beside(to);
    bool copied = false;
    auto ec = move ? move_whole(ctx.storage, from, temp, dir, copied)
                   : copy_whole(ctx.storage, from, temp, dir, recursive);
    if (ec) co_return failure_response(ec);
    if (auto r = ctx.storage.exchange(temp, to); !r) {
        // Back as before: a renamed source returns, a copy goes.
        if (move && !copied)
            ctx.storage.rename(temp, from);
        else
            ctx.storage.remove_tree(temp);
        co_return failure_response(r.error());
    }
    // Whatever of the old destination cannot be removed stays under its temporary
    // name: never listed, and removed with its folder.
    ctx.storage.remove_tree(temp);
    co_return moved(copied, 204);
}

} // namespace webdav

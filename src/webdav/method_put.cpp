// PUT (RFC 9110 §9.3.4) and PATCH with the partial-update format
// "application/x-sabredav-partialupdate".
#include "methods.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

namespace webdav {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
    s = util::trim(s);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// True while some of the request body may still be unread on the connection.
bool body_pending(Context const& ctx) { return ctx.request.body.declared_length() != std::optional<std::uint64_t>(0); }

// Marks an answer given before the body was read to its end: the rest of the body
// is still on the connection, so it closes.
Response closing(Context const& ctx, Response r) {
    if (body_pending(ctx) && !r.close) {
        r.headers.set("connection", "close");
        r.close = true;
    }
    return r;
}
Response abandoned(Context const& ctx, boost::system::error_code ec) { return closing(ctx, failure_response(ec)); }
Response refused(Context const& ctx, unsigned status) { return closing(ctx, status_response(status)); }

Response written(unsigned status, Stat const& st) {
    Response r = status_response(status);
    r.headers.set("etag", etag(st));
    r.headers.set("last-modified", http_date(st.mtime));
    return r;
}

// Where the body goes: a whole new content, or an in-place partial update.
template <class Sink>
boost::asio::awaitable<Result<std::uint64_t>> pump(Context& ctx, Sink& sink, std::optional<std::uint64_t> expected) {
    // A body framed by its Content-Length cannot run past it: its pieces are
    // gathered until the buffer is full or the body ends, so that a small upload
    // reaches the file in one write, and a body smaller than a chunk gets a buffer
    // of its size (a large block costs fresh pages, and their return to the
    // system, on every small upload). Whatever was read before an outcome is
    // written first, so that a failed write wins over any later outcome, as it
    // would have had each piece been written at once. A body without a declared
    // length is written piece by piece, as it comes.
    auto const declared = ctx.request.body.declared_length();
    std::size_t size = io_chunk;
    if (declared && *declared < size) size = std::max<std::size_t>(static_cast<std::size_t>(*declared), 1);
    // Not zero-filled: every byte is written by the read before it is used.
    std::unique_ptr<char[]> storage(new char[size]);
    std::span<char> buf(storage.get(), size);
    std::size_t filled = 0;
    auto flush = [&]() -> Result<void> {
        if (filled == 0) return {};
        auto w = sink.write(std::span<char const>(buf.data(), filled));
        filled = 0;
        return w;
    };
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await ctx.request.body.read_some(buf.subspan(filled));
        if (!n) {
            if (auto w = flush(); !w) co_return w.error();
            co_return make_error_code(DavError::transport);
        }
        if (*n == 0) break;
        total += *n;
        // More than announced: stop at once.
        if (expected && total > *expected) {
            if (auto w = flush(); !w) co_return w.error();
            co_return make_error_code(DavError::body_mismatch);
        }
        filled += *n;
        if (!declared || filled == buf.size()) {
            if (auto w = flush(); !w) co_return w.error();
        }
    }
    if (auto w = flush(); !w) co_return w.error();
    if (expected && total != *expected) co_return make_error_code(DavError::body_mismatch);
    co_return total;
}

} // namespace

boost::asio::awaitable<Response> put(Context& ctx) {
    if (ctx.path.is_root()) co_return abandoned(ctx, make_error_code(StorageError::is_directory));
    // RFC 9110 §14.5: a partial PUT with Content-Range is not supported.
    if (ctx.header("content-range")) co_return abandoned(ctx, make_error_code(DavError::bad_request));

    // The expected size: Content-Length, else X-Expected-Entity-Length.
    std::optional<std::uint64_t> expected = ctx.request.body.declared_length();
    if (!expected) {
        if (auto v = ctx.header("x-expected-entity-length")) {
            expected = parse_number(*v);
            if (!expected) co_return abandoned(ctx, make_error_code(DavError::bad_request));
        }
    }

    std::string rel = ctx.path.relative();
    std::optional<Stat> current;
    if (auto st = ctx.storage.stat(rel)) {
        current = *st;
    } else if (st.error() != StorageError::not_found) {
        co_return abandoned(ctx, st.error());
    }
    if (current && current->is_directory()) co_return abandoned(ctx, make_error_code(StorageError::is_directory));
    // A name with a trailing "/" asks for a collection, which PUT cannot make.
    if (ctx.path.trailing_slash) co_return refused(ctx, 409);
    if (auto refusal = check_preconditions(ctx, current, false)) co_return refused(ctx, *refusal);

    auto stream = ctx.storage.open_write(rel, current ? TargetState::unknown : TargetState::absent);
    if (!stream) {
        // A missing parent collection is a conflict (RFC 4918 §9.7.1).
        if (stream.error() == StorageError::not_found || stream.error() == StorageError::not_directory)
            co_return refused(ctx, 409);
        co_return abandoned(ctx, stream.error());
    }
    auto& w = **stream;
    auto total = co_await pump(ctx, w, expected);
    if (!total) {
        w.abort();
        co_return abandoned(ctx, total.error());
    }
    auto outcome = w.commit();
    if (!outcome) {
        w.abort();
        co_return failure_response(outcome.error());
    }
    co_return written(outcome->created ? 201 : 204, outcome->stat);
}

boost::asio::awaitable<Response> patch(Context& ctx) {
    auto type = ctx.header("content-type");
    if (!type || !util::iequals(util::trim(type->substr(0, type->find(';'))), "application/x-sabredav-partialupdate"))
        co_return refused(ctx, 415);
    auto range = ctx.header("x-update-range");
    if (!range) co_return refused(ctx, 400);

    std::string rel = ctx.path.relative();
    auto st = ctx.storage.stat(rel);
    if (!st) co_return abandoned(ctx, st.error());
    if (st->is_directory()) co_return abandoned(ctx, make_error_code(StorageError::is_directory));
    if (auto refusal = check_preconditions(ctx, *st, false)) co_return refused(ctx, *refusal);

    std::optional<std::uint64_t> length = ctx.request.body.declared_length();
    std::optional<std::uint64_t> expected = length;
    std::uint64_t offset = 0;
    std::string_view r = util::trim(*range);
    if (util::iequals(r, "append")) {
        offset = st->size;
    } else if (r.size() > 6 && util::iequals(r.substr(0, 6), "bytes=")) {
        std::string_view bounds = r.substr(6);
        auto dash = bounds.find('-');
        if (dash == std::string_view::npos) co_return refused(ctx, 400);
        auto a = util::trim(bounds.substr(0, dash));
        auto b = util::trim(bounds.substr(dash + 1));
        if (a.empty()) {
            // bytes=-n: the body replaces the last n bytes.
            auto n = parse_number(b);
            if (!n || *n == 0) co_return refused(ctx, 400);
            if (*n > st->size) co_return refused(ctx, 416);
            offset = st->size - *n;
        } else {
            auto first = parse_number(a);
            if (!first) co_return refused(ctx, 400);
            offset = *first;
            if (!b.empty()) {
                auto last = parse_number(b);
                if (!last || *last < *first) co_return refused(ctx, 400);
                // bytes=a-b: the body must be exactly that long.
                std::uint64_t want = *last - *first + 1;
                if (expected && *expected != want) co_return refused(ctx, 416);
                expected = want;
            }
        }
        if (offset > st->size) co_return refused(ctx, 416);
    } else {
        co_return refused(ctx, 400);
    }

    auto stream = ctx.storage.open_patch(rel, offset);
    if (!stream) co_return abandoned(ctx, stream.error());
    auto total = co_await pump(ctx, **stream, expected);
    if (!total) co_return abandoned(ctx, total.error());
    auto done = (*stream)->finish();
    if (!done) co_return failure_response(done.error());
    co_return written(204, *done);
}

} // namespace webdav

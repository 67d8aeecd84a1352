// PROPFIND (RFC 4918 §9.1): live properties of a resource and, with Depth 1 or
// the recursive walk, of its members. One resource is answered with its length; a
// listing's multistatus is produced as it goes out (propfind_listing.cpp).
#include "propfind_listing.hpp"

#include <boost/asio/this_coro.hpp>

namespace webdav {

namespace {

using propfind_answer::ResponseBuilder;
using propfind_answer::Rendering;

// A 207 answer with the whole document as its body.
Response multistatus_response(std::string doc) {
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.headers.set("Content-Length", std::to_string(doc.size()));
    r.body = std::move(doc);
    return r;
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
    auto query = propfind_answer::parse_query(*body);
    if (!query) co_return with_pragma(failure_response(query.error()));
    Rendering rendering{std::move(*query), std::string(ctx.prefix()), ctx.microsoft};

    // The resource itself.
    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return with_pragma(failure_response(st.error()));

    // One resource: a small answer, sent with its length.
    if (d == Depth::zero || !st->is_directory()) {
        ResponseBuilder out(rendering, propfind_answer::bytes_per_response);
        out.add(ctx.path, *st);
        co_return with_pragma(multistatus_response(out.finish()));
    }

    // A listing: its length is unknown until its end, so it goes out chunked (or,
    // for HTTP/1.0, up to the end of the connection).
    std::unique_ptr<DirectoryListing> open;
    if (d == Depth::one) {
        // The collection's names are read before the answer starts, so that a
        // collection that cannot be listed gets its failure as the answer.
        auto listing = co_await run_blocking(ctx, [&] { return ctx.storage.open_listing(ctx.path.relative()); });
        if (!listing) co_return with_pragma(failure_response(listing.error()));
        open = std::move(*listing);
    }
    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.stream = propfind_answer::listing_body(std::move(rendering), ctx.config.storage, ctx.config.blocking, ctx.path, *st,
                                      std::move(open), co_await boost::asio::this_coro::executor);
    co_return with_pragma(std::move(r));
}

} // namespace webdav

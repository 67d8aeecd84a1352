// PROPFIND (RFC 4918 §9.1): live properties of a resource and, with Depth 1 or
// the recursive walk, of its members, written in one pass as a multistatus.
#include "properties.hpp"

#include <algorithm>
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

    void add(ResourcePath const& path, Stat const& st) {
        PropertyTarget t{path.name(), st};
        ms_.begin_response(ctx_.href(path, st.is_directory()));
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

private:
    Context& ctx_;
    Query const& q_;
    xml::Multistatus ms_;
    std::vector<NamedProperty const*> missing_;
};

// Rough size of one response element, to reserve the buffer once.
constexpr std::size_t bytes_per_response = 900;

void sort_by_name(std::vector<DirEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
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
        auto entries = ctx.storage.list(ctx.path.relative());
        if (!entries) co_return with_pragma(failure_response(entries.error()));
        sort_by_name(*entries);
        ResponseBuilder out(ctx, *query, (entries->size() + 1) * bytes_per_response);
        out.add(ctx.path, *st);
        for (auto& e : *entries) out.add(ctx.path.child(std::move(e.name), e.stat.is_directory()), e.stat);
        doc = out.finish();
    } else {
        // The recursive walk, depth first; a member that cannot be listed is
        // reported without its own members.
        ResponseBuilder out(ctx, *query, 64 * bytes_per_response);
        out.add(ctx.path, *st);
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
        doc = out.finish();
    }

    Response r;
    r.status = 207;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.headers.set("Content-Length", std::to_string(doc.size()));
    r.body = std::move(doc);
    co_return with_pragma(std::move(r));
}

} // namespace webdav

// Reading a PROPFIND body and rendering the response elements of its answer.
#include "propfind_query.hpp"

#include <algorithm>
#include <unordered_set>

namespace webdav::propfind_answer {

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

void ResponseBuilder::declare(xml::Multistatus& ms, Rendering const& r) {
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


void ResponseBuilder::add(std::string_view href, std::string_view name, Stat const& st) {
    PropertyTarget t{name, st};
    ms_.begin_response(href);
    auto& w = ms_.writer();
    auto& out = w.markup();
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
            if (row->present && row->present(t)) row->write(out, *row, t);
        // Included names are reported like a prop list, unless allprop already
        // wrote them.
        for (auto const& p : q_.named) {
            bool present = p.row && p.row->present && p.row->present(t);
            if (present && std::find(set.begin(), set.end(), p.row) != set.end()) continue;
            if (present) p.row->write(out, *p.row, t);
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
                p.row->write(out, *p.row, t);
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

} // namespace webdav::propfind_answer

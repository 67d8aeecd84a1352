// PROPPATCH (RFC 4918 §9.2). The file system keeps no dead properties, so only
// the Windows time stamps change anything: Win32LastModifiedTime and
// Win32LastAccessTime set the file's times; Win32CreationTime and
// Win32FileAttributes, which it cannot keep, are acknowledged so that Windows does
// not abandon a copy; every other property is refused. The request is atomic:
// when one instruction fails, nothing is applied and the others report 424.
#include "properties.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <vector>

namespace webdav {

namespace {

enum class Effect { none, set_mtime, set_atime };

struct Instruction {
    xml::Element const* prop;
    Effect effect = Effect::none;
    FileTime time{};
    unsigned status = 200;
};

// Decides one instruction without applying it.
Instruction judge(xml::Element const& prop, bool set) {
    Instruction in{&prop};
    bool ms = prop.ns == xml::ms_ns;
    if (!set || !ms) {
        in.status = 403;   // live properties cannot be removed; dead ones are not kept
        return in;
    }
    if (prop.name == "Win32LastModifiedTime" || prop.name == "Win32LastAccessTime") {
        auto t = parse_http_date(util::trim(prop.text, util::xml_whitespace));
        if (!t) {
            in.status = 409;   // RFC 4918 §9.2.1: a value the property cannot take
            return in;
        }
        in.effect = prop.name == "Win32LastModifiedTime" ? Effect::set_mtime : Effect::set_atime;
        in.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
        return in;
    }
    if (prop.name == "Win32CreationTime" || prop.name == "Win32FileAttributes") return in;
    in.status = 403;
    return in;
}

} // namespace

boost::asio::awaitable<Response> proppatch(Context& ctx) {
    // Read the propertyupdate (RFC 4918 §14.19); instructions in document order.
    auto body = co_await read_xml_body(ctx);
    if (!body) co_return failure_response(body.error());
    if (!*body || !(*body)->is(xml::dav_ns, "propertyupdate")) co_return failure_response(DavError::bad_xml);
    std::vector<Instruction> instructions;
    for (auto const* op : (*body)->elements()) {
        bool set = op->is(xml::dav_ns, "set");
        if (!set && !op->is(xml::dav_ns, "remove")) continue;
        for (auto const* prop_list : op->elements()) {
            if (!prop_list->is(xml::dav_ns, "prop")) continue;
            for (auto const* prop : prop_list->elements()) instructions.push_back(judge(*prop, set));
        }
    }
    if (instructions.empty()) co_return failure_response(DavError::bad_xml);

    // The resource must exist.
    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return failure_response(st.error());

    // Apply the time stamps only when every instruction succeeded; a later
    // instruction for the same property wins (RFC 4918 §9.2: in document order).
    bool all_ok = std::all_of(instructions.begin(), instructions.end(), [](auto const& i) { return i.status == 200; });
    if (all_ok) {
        std::optional<FileTime> atime, mtime;
        for (auto const& i : instructions) {
            if (i.effect == Effect::set_atime) atime = i.time;
            if (i.effect == Effect::set_mtime) mtime = i.time;
        }
        if (atime || mtime) {
            if (auto done = ctx.storage.set_times(ctx.path.relative(), atime, mtime); !done) {
                unsigned status = failure_status(done.error()).status;
                for (auto& i : instructions) i.status = i.effect == Effect::none ? 424 : status;
            }
        }
    } else {
        for (auto& i : instructions)
            if (i.status == 200) i.status = 424;
    }

    // One propstat per status, in the order the statuses first occur.
    std::vector<unsigned> statuses;
    for (auto const& i : instructions)
        if (std::find(statuses.begin(), statuses.end(), i.status) == statuses.end()) statuses.push_back(i.status);
    // Each namespace of the echoed names is declared once, on the multistatus.
    xml::Namespaces namespaces;
    for (auto const& i : instructions) namespaces.add(i.prop->ns);
    xml::Multistatus ms(512 + 128 * instructions.size(), &namespaces);
    ms.begin_response(ctx.href(ctx.path, st->is_directory()));
    for (unsigned status : statuses) {
        ms.begin_propstat();
        for (auto const& i : instructions)
            if (i.status == status) ms.writer().empty(i.prop->ns, i.prop->name);
        ms.end_propstat(status);
    }
    ms.end_response();

    Response r;
    r.status = 207;
    r.body = ms.finish();
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.headers.set("Content-Length", std::to_string(r.body.size()));
    co_return r;
}

} // namespace webdav

// The live-property table (RFC 4918 §15, plus the Microsoft and Apache properties
// that Windows and davfs2-style clients ask for).
#include "properties.hpp"

#include "util/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace webdav {

namespace {

using xml::apache_ns;
using xml::dav_ns;
using xml::ms_ns;

bool always(PropertyTarget const&) { return true; }
bool files_only(PropertyTarget const& t) { return !t.stat.is_directory(); }
bool has_birth(PropertyTarget const& t) { return t.stat.birth.has_value(); }

void write_text(xml::Writer& w, LiveProperty const& row, std::string_view value) {
    w.text_element(row.ns, row.name, value);
}

void creationdate(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, rfc3339_date(*t.stat.birth));
}

void getcontentlength(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, std::to_string(t.stat.size));
}

void getcontenttype(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    if (t.stat.is_directory()) write_text(w, row, "httpd/unix-directory");
    else write_text(w, row, util::media_type(t.name));   // as content_type_for, without a copy
}

void getetag(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) { write_text(w, row, etag(t.stat)); }

void getlastmodified(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, http_date(t.stat.mtime));
}

void lockdiscovery(xml::Writer& w, LiveProperty const& row, PropertyTarget const&) {
    // No lock is ever held.
    w.empty(row.ns, row.name);
}

void resourcetype(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    if (!t.stat.is_directory()) {
        w.empty(row.ns, row.name);
        return;
    }
    w.start(row.ns, row.name);
    w.empty(dav_ns, "collection");
    w.end();
}

void supportedlock(xml::Writer& w, LiveProperty const& row, PropertyTarget const&) {
    // The same for every resource: written once, then copied.
    static xml::Fragment const markup = [&row] {
        xml::Writer f;
        f.start(row.ns, row.name);
        for (std::string_view scope : {"exclusive", "shared"}) {
            f.start(dav_ns, "lockentry");
            f.start(dav_ns, "lockscope");
            f.empty(dav_ns, scope);
            f.end();
            f.start(dav_ns, "locktype");
            f.empty(dav_ns, "write");
            f.end();
            f.end();
        }
        return f.take_fragment();
    }();
    w.fragment(markup);
}

void win32_creation(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    // Where the file system keeps no creation time, the modification time stands in.
    write_text(w, row, http_date(t.stat.birth.value_or(t.stat.mtime)));
}

void win32_access(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, http_date(t.stat.atime));
}

void win32_modified(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, http_date(t.stat.mtime));
}

void win32_attributes(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    // FILE_ATTRIBUTE_DIRECTORY 0x10, FILE_ATTRIBUTE_ARCHIVE 0x20 (a plain file),
    // FILE_ATTRIBUTE_HIDDEN 0x02 for dot names.
    unsigned bits = t.stat.is_directory() ? 0x10 : 0x20;
    if (!t.name.empty() && t.name.front() == '.') bits |= 0x02;
    // Eight hex digits; only the low byte is ever set.
    static constexpr char digits[] = "0123456789abcdef";
    char buf[9] = "000000";
    buf[6] = digits[(bits >> 4) & 0xf];
    buf[7] = digits[bits & 0xf];
    buf[8] = '\0';
    write_text(w, row, buf);
}

void executable(xml::Writer& w, LiveProperty const& row, PropertyTarget const& t) {
    write_text(w, row, t.stat.executable ? "T" : "F");
}

// The table. allprop_place and propname_place fix the order of the two sets;
// the orders are part of the wire format, so keep them as they are.
constexpr LiveProperty table[] = {
    {dav_ns, "creationdate", 0, false, 0, has_birth, creationdate},
    {dav_ns, "displayname", 1, false, 1, nullptr, nullptr},
    {dav_ns, "getcontentlanguage", 2, false, 2, nullptr, nullptr},
    {dav_ns, "getcontentlength", 3, false, 3, files_only, getcontentlength},
    {dav_ns, "getcontenttype", 4, false, 4, always, getcontenttype},
    {dav_ns, "getetag", 5, false, 5, always, getetag},
    {dav_ns, "getlastmodified", 6, false, 6, always, getlastmodified},
    {dav_ns, "lockdiscovery", 7, false, 7, always, lockdiscovery},
    {dav_ns, "resourcetype", 8, false, 8, always, resourcetype},
    {dav_ns, "supportedlock", 9, false, 9, always, supportedlock},
    {ms_ns, "Win32CreationTime", 10, true, -1, always, win32_creation},
    {ms_ns, "Win32FileAttributes", 11, true, -1, always, win32_attributes},
    {ms_ns, "Win32LastAccessTime", 12, true, 13, always, win32_access},
    {ms_ns, "Win32LastModifiedTime", 13, true, -1, always, win32_modified},
    {dav_ns, "quota-available-bytes", -1, false, 10, nullptr, nullptr},
    {dav_ns, "quota-used-bytes", -1, false, 11, nullptr, nullptr},
    {apache_ns, "executable", -1, false, 12, files_only, executable},
};

constexpr std::size_t row_count = std::size(table);

template <class Place>
constexpr auto ordered(Place place, bool include_microsoft) {
    std::array<LiveProperty const*, row_count> out{};
    std::size_t n = 0;
    for (int pos = 0; pos < static_cast<int>(row_count); ++pos)
        for (auto const& row : table)
            if (place(row) == pos && (include_microsoft || !row.microsoft_only)) out[n++] = &row;
    return std::pair{out, n};
}

constexpr auto allprop_plain = ordered([](LiveProperty const& r) { return r.allprop_place; }, false);
constexpr auto allprop_ms = ordered([](LiveProperty const& r) { return r.allprop_place; }, true);
constexpr auto propnames = ordered([](LiveProperty const& r) { return r.propname_place; }, true);

} // namespace

std::span<LiveProperty const> live_properties() { return table; }

LiveProperty const* find_live_property(std::string_view ns, std::string_view name) {
    for (auto const& row : table)
        if (row.name == name && row.ns == ns) return &row;
    return nullptr;
}

std::span<LiveProperty const* const> allprop_set(bool microsoft) {
    auto const& s = microsoft ? allprop_ms : allprop_plain;
    return {s.first.data(), s.second};
}

std::span<LiveProperty const* const> propname_set() { return {propnames.first.data(), propnames.second}; }

static_assert(xml::body_limit == xml_body_limit, "one limit for XML request bodies");

namespace {

// Clients send the same few small bodies over and over (an allprop, a fixed prop
// list, a lock request). Parsing is a pure function of the bytes, so each thread
// keeps the trees of the last few small bodies it parsed, keyed by their exact
// bytes, and hands out copies; a failed parse is not kept.
constexpr std::size_t memo_entries = 4;
constexpr std::size_t memo_body_limit = 2048;

struct ParsedBody {
    std::string bytes;                    // empty: an unused slot
    std::optional<xml::Element> tree;
};

boost::system::result<std::optional<xml::Element>> parse_remembered(std::string const& body) {
    if (body.empty() || body.size() > memo_body_limit) return xml::parse_body(body);
    thread_local std::array<ParsedBody, memo_entries> memo;
    thread_local std::size_t next = 0;
    for (auto const& m : memo)
        if (m.bytes == body) return m.tree;
    auto tree = xml::parse_body(body);
    if (tree) {
        memo[next] = {body, *tree};
        next = (next + 1) % memo_entries;
    }
    return tree;
}

} // namespace

boost::asio::awaitable<Result<std::optional<xml::Element>>> read_xml_body(Context& ctx) {
    using Out = Result<std::optional<xml::Element>>;
    auto body = co_await read_body(ctx, xml::body_limit);
    if (!body) co_return Out(body.error());
    auto tree = parse_remembered(*body);
    if (tree) co_return Out(std::move(*tree));
    switch (static_cast<xml::XmlError>(tree.error().value())) {
    case xml::XmlError::body_too_large: co_return Out(make_error_code(DavError::too_large));
    case xml::XmlError::not_utf8: co_return Out(make_error_code(DavError::not_utf8));
    default: co_return Out(make_error_code(DavError::bad_xml));
    }
}

} // namespace webdav

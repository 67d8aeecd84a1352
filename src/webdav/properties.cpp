// The live-property table (RFC 4918 §15, plus the Microsoft and Apache properties
// that Windows and davfs2-style clients ask for).
#include "properties.hpp"

#include "util/media_types.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace webdav {

namespace {

using xml::apache_ns;
using xml::dav_ns;
using xml::ms_ns;

bool always(PropertyTarget const&) { return true; }
bool files_only(PropertyTarget const& t) { return !t.stat.is_directory(); }
bool has_birth(PropertyTarget const& t) { return t.stat.birth.has_value(); }

// <P:name>value</P:name>, the value escaped.
void write_text(std::string& out, LiveProperty const& row, std::string_view value) {
    out.append(row.open);
    xml::append_text(out, value);
    out.append(row.close);
}

void creationdate(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    out.append(row.open);
    append_rfc3339_date(out, *t.stat.birth);
    out.append(row.close);
}

void getcontentlength(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, t.stat.size).ptr;
    out.append(row.open);
    out.append(digits, end);
    out.append(row.close);
}

void getcontenttype(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    if (t.stat.is_directory()) write_text(out, row, "httpd/unix-directory");
    else write_text(out, row, util::media_type(t.name));   // as content_type_for, without a copy
}

void getetag(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    out.append(row.open);
    append_etag(out, t.stat);
    out.append(row.close);
}

void http_date_property(std::string& out, LiveProperty const& row, FileTime time) {
    out.append(row.open);
    append_http_date(out, time);
    out.append(row.close);
}

void getlastmodified(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    http_date_property(out, row, t.stat.mtime);
}

void lockdiscovery(std::string& out, LiveProperty const&, PropertyTarget const&) {
    // No lock is ever held.
    out.append("<D:lockdiscovery/>");
}

void resourcetype(std::string& out, LiveProperty const&, PropertyTarget const& t) {
    out.append(t.stat.is_directory() ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>");
}

void supportedlock(std::string& out, LiveProperty const&, PropertyTarget const&) {
    // The same for every resource: an exclusive and a shared write lock.
    out.append("<D:supportedlock>"
               "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
               "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
               "</D:supportedlock>");
}

void win32_creation(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    // Where the file system keeps no creation time, the modification time stands in.
    http_date_property(out, row, t.stat.birth.value_or(t.stat.mtime));
}

void win32_access(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    http_date_property(out, row, t.stat.atime);
}

void win32_modified(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    http_date_property(out, row, t.stat.mtime);
}

void win32_attributes(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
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
    write_text(out, row, buf);
}

void executable(std::string& out, LiveProperty const& row, PropertyTarget const& t) {
    write_text(out, row, t.stat.executable ? "T" : "F");
}

// The table. allprop_place and propname_place fix the order of the two sets;
// the orders are part of the wire format, so keep them as they are.
constexpr LiveProperty table[] = {
    {dav_ns, "creationdate", "<D:creationdate>", "</D:creationdate>", 0, false, 0, has_birth, creationdate},
    {dav_ns, "displayname", "<D:displayname>", "</D:displayname>", 1, false, 1, nullptr, nullptr},
    {dav_ns, "getcontentlanguage", "<D:getcontentlanguage>", "</D:getcontentlanguage>", 2, false, 2, nullptr,
     nullptr},
    {dav_ns, "getcontentlength", "<D:getcontentlength>", "</D:getcontentlength>", 3, false, 3, files_only,
     getcontentlength},
    {dav_ns, "getcontenttype", "<D:getcontenttype>", "</D:getcontenttype>", 4, false, 4, always, getcontenttype},
    {dav_ns, "getetag", "<D:getetag>", "</D:getetag>", 5, false, 5, always, getetag},
    {dav_ns, "getlastmodified", "<D:getlastmodified>", "</D:getlastmodified>", 6, false, 6, always,
     getlastmodified},
    {dav_ns, "lockdiscovery", "<D:lockdiscovery>", "</D:lockdiscovery>", 7, false, 7, always, lockdiscovery},
    {dav_ns, "resourcetype", "<D:resourcetype>", "</D:resourcetype>", 8, false, 8, always, resourcetype},
    {dav_ns, "supportedlock", "<D:supportedlock>", "</D:supportedlock>", 9, false, 9, always, supportedlock},
    {ms_ns, "Win32CreationTime", "<Z:Win32CreationTime>", "</Z:Win32CreationTime>", 10, true, -1, always,
     win32_creation},
    {ms_ns, "Win32FileAttributes", "<Z:Win32FileAttributes>", "</Z:Win32FileAttributes>", 11, true, -1, always,
     win32_attributes},
    {ms_ns, "Win32LastAccessTime", "<Z:Win32LastAccessTime>", "</Z:Win32LastAccessTime>", 12, true, 13, always,
     win32_access},
    {ms_ns, "Win32LastModifiedTime", "<Z:Win32LastModifiedTime>", "</Z:Win32LastModifiedTime>", 13, true, -1,
     always, win32_modified},
    {dav_ns, "quota-available-bytes", "<D:quota-available-bytes>", "</D:quota-available-bytes>", -1, false, 10,
     nullptr, nullptr},
    {dav_ns, "quota-used-bytes", "<D:quota-used-bytes>", "</D:quota-used-bytes>", -1, false, 11, nullptr, nullptr},
    {apache_ns, "executable", "<A:executable>", "</A:executable>", -1, false, 12, files_only, executable},
};

// Each row's tags are its name with its namespace's fixed prefix (the writer's
// "D", "Z" and "A"): checked here, as the markup is written from them as is.
constexpr bool tags_match(LiveProperty const& row) {
    std::string_view prefix = row.ns == dav_ns ? "D" : row.ns == ms_ns ? "Z" : row.ns == apache_ns ? "A" : "";
    auto const& o = row.open;
    auto const& c = row.close;
    return !prefix.empty() && o.size() == prefix.size() + row.name.size() + 3 && o.front() == '<' &&
           o.substr(1, prefix.size()) == prefix && o[1 + prefix.size()] == ':' &&
           o.substr(2 + prefix.size(), row.name.size()) == row.name && o.back() == '>' && c.size() == o.size() + 1 &&
           c.substr(0, 2) == "</" && c.substr(2) == o.substr(1);
}
static_assert(std::all_of(std::begin(table), std::end(table), tags_match));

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

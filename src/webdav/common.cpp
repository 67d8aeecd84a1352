// Helpers shared by the method handlers: body reading, entity tags, dates, media
// types and the Depth header.
#include "methods.hpp"

#include "util/media_types.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace webdav {

boost::asio::awaitable<Result<std::string>> read_body(Context& ctx, std::size_t limit) {
    auto declared = ctx.request.body.declared_length();
    if (declared && *declared > limit) co_return make_error_code(DavError::too_large);
    std::string out;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        auto n = co_await ctx.request.body.read_some(buf);
        if (!n) co_return make_error_code(DavError::transport);
        if (*n == 0) break;
        if (out.size() + *n > limit) co_return make_error_code(DavError::too_large);
        out.append(buf.data(), *n);
    }
    co_return out;
}

namespace {

void append_hex(std::string& out, std::uint64_t v) {
    char buf[17];
    int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    out.append(buf, static_cast<std::size_t>(n));
}

std::uint64_t micros(FileTime t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::tm utc(FileTime t) {
    std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

constexpr char const* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char const* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int month_index(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == month_names[i]) return i;
    return -1;
}

bool parse_uint(std::string_view s, int& out) {
    if (s.empty() || s.size() > 4) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

bool parse_clock(std::string_view s, std::tm& tm) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    return parse_uint(s.substr(0, 2), tm.tm_hour) && parse_uint(s.substr(3, 2), tm.tm_min) &&
           parse_uint(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

std::vector<std::string_view> split_spaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace

std::string etag(Stat const& st) {
    std::string out = "\"";
    append_hex(out, st.inode);
    out.push_back('-');
    if (!st.is_directory()) {
        append_hex(out, st.size);
        out.push_back('-');
    }
    append_hex(out, micros(st.mtime));
    out.push_back('"');
    return out;
}

std::string http_date(FileTime t) {
    std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday], tm.tm_mday,
                  month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string rfc3339_date(FileTime t) {
    std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    auto parts = split_spaces(text);
    std::tm tm{};
    int year = 0, day = 0;
    if (parts.size() == 6 && parts[0].size() == 4 && parts[0][3] == ',' && parts[5] == "GMT") {
        // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        if (!parse_uint(parts[1], day) || parts[1].size() != 2) return std::nullopt;
        tm.tm_mon = month_index(parts[2]);
        if (!parse_uint(parts[3], year) || parts[3].size() != 4) return std::nullopt;
        if (!parse_clock(parts[4], tm)) return std::nullopt;
    } else if (parts.size() == 4 && parts[0].size() > 1 && parts[0].back() == ',' && parts[3] == "GMT") {
        // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        std::string_view d = parts[1];
        if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
        if (!parse_uint(d.substr(0, 2), day) || !parse_uint(d.substr(7, 2), year)) return std::nullopt;
        tm.tm_mon = month_index(d.substr(3, 3));
        // RFC 9110 §5.6.7: two-digit years more than 50 years ahead are in the past.
        year += year < 70 ? 2000 : 1900;
        if (!parse_clock(parts[2], tm)) return std::nullopt;
    } else if (parts.size() == 5) {
        // asctime: Sun Nov  6 08:49:37 1994
        tm.tm_mon = month_index(parts[1]);
        if (!parse_uint(parts[2], day) || !parse_clock(parts[3], tm)) return std::nullopt;
        if (!parse_uint(parts[4], year) || parts[4].size() != 4) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (tm.tm_mon < 0 || day < 1 || day > 31) return std::nullopt;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    std::time_t t = timegm(&tm);
    return std::chrono::sys_seconds(std::chrono::seconds(t));
}

std::string content_type_for(std::string_view name) {
    return std::string(util::media_type(name));
}

Result<std::optional<Depth>> parse_depth(Context const& ctx) {
    auto v = ctx.header("depth");
    if (!v) return std::optional<Depth>{};
    std::string_view s = *v;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s == "0") return std::optional<Depth>{Depth::zero};
    if (s == "1") return std::optional<Depth>{Depth::one};
    if (util::iequals(s, "infinity")) return std::optional<Depth>{Depth::infinity};
    return make_error_code(DavError::bad_request);
}

} // namespace webdav

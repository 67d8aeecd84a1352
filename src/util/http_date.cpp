/*
 * Turns nanosecond timestamps into HTTP and RFC 3339 text, and HTTP date text back into seconds.
 * Formatting asks civil for the calendar fields and writes them digit by digit into a fixed
 * buffer, with utc and snprintf as the fallback when civil returns nothing. Parsing splits the
 * text at spaces, picks one of three forms by the number of parts, fills a tm and lets timegm
 * convert it.
 */
#include "util/http_date.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

namespace util {

namespace {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

std::tm utc(FileTime t) {
    // floor rounds towards the past, so half a second before 1970 becomes second -1, not 0.
    std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// The UTC calendar fields of t, computed directly (gmtime_r and snprintf dominate
// large listings). Only years 0..9999, whose fields have a fixed width; the
// callers fall back to gmtime_r for anything else.
struct Civil {
    int year, month, day, hour, minute, second, weekday;   // month 1..12, weekday 0 = Sunday
};

std::optional<Civil> civil(FileTime t) {
    std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    // Days since 1970-01-01, rounded down, and the second within the day.
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Division truncates towards zero, so times before 1970 leave a negative remainder. For secs =
    // -1, days 0 and rem -1 become day -1 and rem 86399, which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // 0000-01-01 is day -719528, 9999-12-31 is day 2932896.
    if (days < -719528 || days > 2932896) return std::nullopt;
    Civil c{};
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    // 1970-01-01 was a Thursday.
    c.weekday = static_cast<int>((days % 7 + 11) % 7);
    // Gregorian calendar from a day count, in 400-year eras starting on March 1st.
    std::int64_t z = days + 719468;
    // An era is 146097 days. Subtracting 146096 first makes the division round down for negative
    // z, which keeps doe within 0..146096. For 1994-11-06, days is 9075, z is 728543, era is 4 and
    // doe is 144155.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes the leap days out of doe so that dividing by 365 gives the year of the era, 0..399. In
    // the example, (144155 - 98 + 3 - 0) / 365 = 394.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day of the year counted from March 1st, which puts the leap day last; here 144155 - 143905 =
    // 250.
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March = 0; five months from March span 153 days. Day 250 gives mp 8,
    // then day 250 - 245 + 1 = 6 and month 11.
    std::int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began the March before, so they need one more: 394
    // + 1600 = 1994 for November, with nothing added.
    c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    return c;
}

// Needs v in 0..99, otherwise the characters are not digits. Writes no terminator and returns the
// position after the two digits.
char* put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

char* put4(char* p, int v) {
    p = put2(p, v / 100);
    return put2(p, v % 100);
}

constexpr char const* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char const* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-based to suit tm_mon, and case-sensitive. The -1 for an unknown name is tested once, near
// the end of parse_http_date.
int month_index(std::string_view m) {
    for (int i = 0; i < 12; ++i)
        if (m == month_names[i]) return i;
    return -1;
}

// The limit of four digits keeps the value at 9999 or less, so it cannot overflow. Signs and
// blanks are refused; callers that need an exact width check it themselves. On failure out may
// hold a partial value.
bool parse_uint(std::string_view s, int& out) {
    if (s.empty() || s.size() > 4) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// Second 60 is accepted for leap seconds; timegm later carries it into the next minute.
bool parse_clock(std::string_view s, std::tm& tm) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    return parse_uint(s.substr(0, 2), tm.tm_hour) && parse_uint(s.substr(3, 2), tm.tm_min) &&
           parse_uint(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Runs of spaces count as one separator, so asctime's padded "Nov  6" still yields two parts. The
// parts are views into s and must not outlive its text.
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

void append_http_date(std::string& out, FileTime t) {
    if (auto c = civil(t)) {
        // Sun, 06 Nov 1994 08:49:37 GMT
        char buf[29];
        // The text fills the 29 bytes exactly and has no terminator, so it is appended by pointer
        // range. This relies on civil keeping the year to four digits.
        char* p = buf;
        p = std::copy_n(day_names[c->weekday], 3, p);
        *p++ = ',';
        *p++ = ' ';
        p = put2(p, c->day);
        *p++ = ' ';
        p = std::copy_n(month_names[c->month - 1], 3, p);
        *p++ = ' ';
        p = put4(p, c->year);
        *p++ = ' ';
        p = put2(p, c->hour);
        *p++ = ':';
        p = put2(p, c->minute);
        *p++ = ':';
        p = put2(p, c->second);
        p = std::copy_n(" GMT", 4, p);
        out.append(buf, p);
        return;
    }
    std::tm tm = utc(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday], tm.tm_mday,
                          month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, or a negative value on error; the clamp keeps the
    // count within the text actually written.
    out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

std::string http_date(FileTime t) {
    std::string out;
    append_http_date(out, t);
    return out;
}

void append_rfc3339_date(std::string& out, FileTime t) {
    if (auto c = civil(t)) {
        // 1994-11-06T08:49:37Z
        char buf[20];
        // As above, the fields and separators take exactly 20 bytes.
        char* p = buf;
        p = put4(p, c->year);
        *p++ = '-';
        p = put2(p, c->month);
        *p++ = '-';
        p = put2(p, c->day);
        *p++ = 'T';
        p = put2(p, c->hour);
        *p++ = ':';
        p = put2(p, c->minute);
        *p++ = ':';
        p = put2(p, c->second);
        *p++ = 'Z';
        out.append(buf, p);
        return;
    }
    std::tm tm = utc(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

std::string rfc3339_date(FileTime t) {
    std::string out;
    append_rfc3339_date(out, t);
    return out;
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
    auto parts = split_spaces(text);
    std::tm tm{};
    int year = 0, day = 0;
    // The part counts 6, 4 and 5 tell the forms apart, so a text can match one branch at most.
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
        // Day width is free here, unlike in the other forms, because asctime pads with a space:
        // "6" is valid.
        if (!parse_uint(parts[2], day) || !parse_clock(parts[3], tm)) return std::nullopt;
        if (!parse_uint(parts[4], year) || parts[4].size() != 4) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (tm.tm_mon < 0 || day < 1 || day > 31) return std::nullopt;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    // timegm reads the fields as UTC, whereas mktime would apply the local time zone.
    std::time_t t = timegm(&tm);
    return std::chrono::sys_seconds(std::chrono::seconds(t));
}

} // namespace util

#pragma once
// HTTP dates (RFC 9110 §5.6.7) and the RFC 3339 form WebDAV uses for creationdate.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7, IMF-fixdate), seconds
// truncated. Thread-safe.
std::string http_date(std::chrono::sys_time<std::chrono::nanoseconds> t);
// The same, appended to out (no allocation of its own).
void append_http_date(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t);
// Parses the three date forms of RFC 9110 §5.6.7 (IMF-fixdate, RFC 850, asctime);
// nothing when malformed. Thread-safe.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);
// "1994-11-06T08:49:37Z" (RFC 3339, as RFC 4918 §15.1 asks for creationdate),
// seconds truncated. Thread-safe.
std::string rfc3339_date(std::chrono::sys_time<std::chrono::nanoseconds> t);
// The same, appended to out.
void append_rfc3339_date(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t);

} // namespace util

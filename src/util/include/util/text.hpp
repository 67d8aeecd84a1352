#pragma once
// Small text helpers shared by the header and body parsers.
#include <string_view>

namespace util {

// Space and horizontal tab: HTTP's optional white space (RFC 9110 §5.6.3).
inline constexpr std::string_view http_whitespace = " \t";
// XML's white space: space, tab, carriage return, line feed (XML 1.0 §2.3).
inline constexpr std::string_view xml_whitespace = " \t\r\n";

// s without the leading and trailing characters that belong to set. No allocation.
constexpr std::string_view trim(std::string_view s, std::string_view set = http_whitespace) noexcept {
    auto first = s.find_first_not_of(set);
    if (first == std::string_view::npos) return s.substr(s.size());
    auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

} // namespace util

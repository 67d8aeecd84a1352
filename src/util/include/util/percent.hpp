#pragma once
// Percent-decoding (RFC 3986 §2.1) of paths and query strings.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// The value 0..15 of one hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// s with every "%XY" replaced by the byte it encodes; with plus_is_space, "+"
// becomes a space too (application/x-www-form-urlencoded). Nothing when a "%" is
// not followed by two hexadecimal digits. Decoded bytes are not checked further
// (a "%00" gives a NUL byte).
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);

} // namespace util

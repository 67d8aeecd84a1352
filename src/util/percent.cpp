/*
 * Turns percent-escaped text back into raw bytes in one pass and gives up with nullopt at the
 * first malformed escape.
 */
#include "util/percent.hpp"

namespace util {

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
            continue;
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must be present: for "%4", i + 2 equals the size 2, so it fails.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex_digit_value(s[i + 1]), lo = hex_digit_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

} // namespace util

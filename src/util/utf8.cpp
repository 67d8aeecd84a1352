#include "util/utf8.hpp"

#include <cstdint>

namespace util {
namespace {

// Outcome of decoding one sequence at a position: its length when valid, or the
// length of the invalid prefix (the maximal subpart, as WHATWG and the Unicode
// standard count it) with incomplete set when the input ended inside it.
struct Step {
    std::size_t length;
    bool valid;
    bool incomplete;
};

Step step(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, true, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return {1, false, false};
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false, true};
        unsigned char x = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return {k, false, false};
    }
    return {need + 1, true, false};
}

} // namespace

std::optional<std::string> utf8_error(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        Step st = step(s, i);
        if (!st.valid) {
            if (st.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            return "invalid utf-8 sequence of " + std::to_string(st.length) + " bytes from index " + std::to_string(i);
        }
        i += st.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        Step st = step(s, i);
        if (st.valid) out.append(s.substr(i, st.length));
        else out.append("\xEF\xBF\xBD");
        i += st.length;
    }
    return out;
}

} // namespace util

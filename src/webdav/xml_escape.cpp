// The escaping every text and attribute value of the engine's XML goes through.
#include "webdav/xml_writer.hpp"

#include <cstdint>
#include <cstring>

namespace webdav::xml {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// Which bytes need more than a copy: markup characters, and control characters
// (other than tab and line feed in text). Built once; runs of plain bytes between
// them are appended in one piece.
struct EscapeTable {
    bool text[256]{};
    bool attribute[256]{};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) text[c] = attribute[c] = true;
        text[0x09] = text[0x0a] = false;   // tab and line feed
        for (unsigned char c : {'&', '<', '>'}) text[c] = attribute[c] = true;
        attribute[0x22] = true;            // '"'
    }
};
constexpr EscapeTable escape_table;

// Whether any of the 8 bytes in v may need escaping: a control character, "&",
// "<", ">", or '"' in an attribute (tab and line feed are let through byte by
// byte). Exact for bytes below 0x80; bytes of UTF-8 sequences never match.
bool block_may_need_escape(std::uint64_t v, bool attribute) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    std::uint64_t hit = ((v - ones * 0x20) & ~v & highs) | has_zero(v ^ (ones * '&')) | has_zero(v ^ (ones * '<')) |
                        has_zero(v ^ (ones * '>'));
    if (attribute) hit |= has_zero(v ^ (ones * '"'));
    return hit != 0;
}

void append_escaped(std::string& out, std::string_view s, bool attribute) {
    bool const* special = attribute ? escape_table.attribute : escape_table.text;
    std::size_t i = 0;
    // Most values need nothing: skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        if (block_may_need_escape(v, attribute)) break;
        i += 8;
    }
    if (i == s.size()) {
        out.append(s.data(), s.size());
        return;
    }
    std::size_t run = 0;   // start of the plain run not yet appended
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (!special[static_cast<unsigned char>(c)]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        default:
            // Other control characters cannot appear in XML 1.0, not even as
            // character references: write the replacement character instead.
            out += replacement;
        }
    }
    out.append(s.data() + run, s.size() - run);
}

} // namespace

void append_text(std::string& out, std::string_view s) { append_escaped(out, s, false); }
void append_attribute(std::string& out, std::string_view s) { append_escaped(out, s, true); }

} // namespace webdav::xml

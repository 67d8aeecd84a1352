/*
 * Converts between bytes and padded base64 text, working in groups of three bytes and four
 * characters through a 24-bit integer. Decoding accepts just one spelling for each byte string:
 * whitespace, missing padding and stray bits all give nullopt, while empty input gives an empty
 * string. Both directions share one alphabet, from which the reverse table is built at compile
 * time.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace util {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, or to -1 when it is outside the alphabet; "=" is outside
// too.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto table = make_table();

} // namespace

std::optional<std::string> base64_decode_strict(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int pad = 0;
        if (last) {
            // Padding counts only at the end of the last group. In "AB=C" the last character is
            // not "=", so pad stays 0 and the lookup rejects the "=".
            if (in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            auto d = table[static_cast<unsigned char>(in[i + k])];
            if (d < 0) return std::nullopt;   // "=" in a data position lands here too
            v[k] = static_cast<std::uint32_t>(d);
        }
        // For "TQ==", T is 19 and Q is 16, so the top byte is 19 * 4 + 1 = 77, the letter M.
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(n >> 16));
        if (pad == 2) {
            // With one output byte, the low four bits of the second character are left over:
            // "TR==" would also yield M, but R is 17, so it is refused.
            if (v[1] & 0x0F) return std::nullopt;   // bits that carry no data must be zero
        } else {
            out.push_back(static_cast<char>((n >> 8) & 0xFF));
            if (pad == 1) {
                if (v[2] & 0x03) return std::nullopt;
            } else {
                out.push_back(static_cast<char>(n & 0xFF));
            }
        }
    }
    return out;
}

std::string base64_encode(std::string_view in) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The cast through unsigned char keeps bytes from 0x80 up from sign-extending into the
    // neighbouring bits of n.
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    if (in.size() - i == 1) {
        std::uint32_t n = b(i) << 16;
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (in.size() - i == 2) {
        std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

} // namespace util

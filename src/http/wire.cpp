/*
 * Serialises a response's status line and header fields into text, and reports on the side what
 * the caller needs to finish the head. Content-Length, Transfer-Encoding and Connection never
 * reach the text, and neither does the closing blank line, so both framing and terminator are left
 * to the caller. PreparedHead does the same work once, after adding the layers' headers, and keeps
 * the result.
 */
#include "http/wire.hpp"

#include "http/layers.hpp"
#include "util/http_status.hpp"

#include <charconv>

namespace http {

HeadInfo append_head(std::string& out, Response const& r) {
    using namespace std::string_view_literals;
    auto put = [&out](std::string_view v) { out.append(v.data(), v.size()); };
    HeadInfo info;
    bool length_seen = false;

    // Status line: the reason phrase is the standard one for the code.
    char digits[8];
    // to_chars writes no terminator, so the length is taken from the returned end pointer.
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(r.status)).ptr;
    put("HTTP/1.1 "sv);
    out.append(digits, static_cast<std::size_t>(end - digits));
    out.push_back(' ');
    put(util::reason_phrase(static_cast<unsigned>(r.status)));
    put("\r\n"sv);

    for (auto const& f : r.headers) {
        auto field = f.name();
        if (field == bhttp::field::content_length) {
            // Only the first Content-Length counts, even when its value is not a number.
            if (length_seen) continue;
            length_seen = true;
            // What the handler set itself is kept for HEAD (the length a GET would send).
            std::uint64_t v = 0;
            auto s = f.value();
            bool ok = !s.empty();
            for (char c : s) {
                if (c < '0' || c > '9') {
                    ok = false;
                    break;
                }
                // For "42", v goes from 0 to 4 to 42; "4x" or an empty value leaves
                // declared_length unset.
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (ok) info.declared_length = v;
            continue;
        }
        if (field == bhttp::field::transfer_encoding || field == bhttp::field::connection) continue;
        if (field == bhttp::field::date) info.has_date = true;
        put(f.name_string());
        put(": "sv);
        put(f.value());
        put("\r\n"sv);
    }
    return info;
}

PreparedHead::PreparedHead(Response r) {
    // Both layers must run before append_head, which copies the fields as they stand.
    add_cors_headers(r);
    add_frame_headers(r);
    info_ = append_head(lines_, r);
}

} // namespace http

#include "util/media_types.hpp"

#include <algorithm>
#include <array>

namespace util {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

// Longer than any extension the system table holds (its longest is checked below).
constexpr std::size_t max_extension = 64;

} // namespace

std::string_view media_type(std::string_view name) noexcept {
    // The extension is the text after the last ".".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return octet_stream;
    auto ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > max_extension || ext.size() > media_type_longest_extension()) return octet_stream;

    // Lower-case ASCII letters into a local buffer; the table is stored in lower case.
    std::array<char, max_extension> buf;
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view key(buf.data(), ext.size());

    // Binary search in unsigned byte order (std::string_view's ordering).
    auto table = media_type_table();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](MediaTypeEntry const& e, std::string_view k) { return e.extension < k; });
    if (it == table.end() || it->extension != key) return octet_stream;
    return it->type;
}

} // namespace util

#pragma once
// Media types by file extension, from the system's extension table (Debian's
// /etc/mime.types) compiled in at build time. One table serves the embedded assets
// and WebDAV's content types.
#include <cstddef>
#include <span>
#include <string_view>

namespace util {

// The media type of a file name: the extension is the text after the last "." of
// name, looked up without regard to letter case; the first type the system table
// lists for it is returned unchanged (no parameter). A name without ".", with an
// empty extension or with one the table does not know gets "application/octet-stream".
// The returned text is static. Thread-safe, no allocation.
std::string_view media_type(std::string_view name) noexcept;

// One row of the generated table.
struct MediaTypeEntry {
    std::string_view extension;   // lower case
    std::string_view type;        // as the system table writes it
};

// The generated table, sorted by extension in unsigned byte order, one row per
// extension.
std::span<MediaTypeEntry const> media_type_table() noexcept;

// The length of the longest extension in the table.
std::size_t media_type_longest_extension() noexcept;

} // namespace util

#pragma once
// The formats of the HTTP header fields the engine reads and writes about a
// resource: its entity tag (RFC 9110 §8.8.3), lists of entity tags as the
// conditional headers carry them (§13.1) and byte ranges (§14.1). Functions of
// their arguments alone; thread-safe.
#include "webdav/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

// The entity tag, quoted: inode, size and mtime in microseconds as lower-case hex
// joined by "-" for files; inode and mtime for directories.
std::string etag(Stat const& st);
// The same, appended to out.
void append_etag(std::string& out, Stat const& st);

// One entity tag of a list such as If-Match carries.
struct EntityTag {
    bool weak = false;
    std::string opaque;   // with its quotes
};
// Parses "*" (nothing, with any set) or a comma-separated list of entity tags;
// nothing when malformed.
struct TagList {
    bool any = false;
    std::vector<EntityTag> tags;
};
std::optional<TagList> parse_tag_list(std::string_view value);

// A satisfiable byte range, both ends inclusive.
struct ByteRange {
    std::uint64_t first;
    std::uint64_t last;
};
// Parses a Range header (RFC 9110 §14.1.2) against a representation of size bytes:
// nothing when the header is to be ignored (another unit, malformed); an empty
// list when no range is satisfiable (416); otherwise the ranges, clipped to size.
std::optional<std::vector<ByteRange>> parse_range(std::string_view value, std::uint64_t size);
// Most ranges one answer serves; a Range header naming more, as written or after
// coalescing, is ignored and the whole representation sent (RFC 9110 §14.2).
constexpr std::size_t max_ranges = 100;
// Merges ranges that overlap or touch (RFC 9110 §15.3.7.2 allows it whatever
// their order). Each merged range takes the place of the first of its members, so
// ranges that touch no other keep the order in which they were asked for.
void coalesce_ranges(std::vector<ByteRange>& ranges);

} // namespace webdav

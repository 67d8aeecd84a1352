#pragma once
// Resource paths: what a request target (or a Destination header) names beneath the
// mount prefix, and how the engine writes it back as an href.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace webdav {

// Why a target names no resource.
enum class PathError {
    bad_character = 1,   // a byte outside printable ASCII (400)
    bad_segment,         // a segment that decodes to "/" or NUL, or a broken escape (400)
    above_root,          // ".." climbing above the root (403)
    outside_mount,       // the path does not begin with the prefix (404)
    other_server,        // a Destination this engine does not serve: another host or
                         // scheme, or outside the mount (502)
};

boost::system::error_code make_error_code(PathError e) noexcept;
boost::system::error_category const& path_category() noexcept;

struct ResourcePath {
    std::vector<std::string> segments;   // decoded; empty for the root collection
    bool trailing_slash = false;         // the request named it as a collection

    bool is_root() const { return segments.empty(); }
    // The storage path: segments joined by "/", "" for the root.
    std::string relative() const;
    // The last segment ("" for the root).
    std::string_view name() const { return segments.empty() ? std::string_view{} : std::string_view(segments.back()); }
    ResourcePath parent() const;
    ResourcePath child(std::string name, bool collection = false) const;
    // True when other is this path or lies below it.
    bool contains(ResourcePath const& other) const;
    // The href: prefix, then each segment percent-encoded as UTF-8, "/" between
    // them, and a trailing "/" when collection is true (the root is prefix + "/").
    std::string href(std::string_view prefix, bool collection) const;
};

// Resolves a request target (RFC 9112 origin form) beneath prefix:
// 1. the path ends at the first "?" or "#";
// 2. every byte must be printable ASCII (bad_character);
// 3. it must begin with prefix followed by "/" or the end (outside_mount);
// 4. segments are percent-decoded; empty ones and "." are dropped, ".." removes the
//    one before it (above_root when there is none); a decoded "/" or NUL, or a
//    broken escape, is bad_segment;
// 5. a trailing "/" marks a collection.
boost::system::result<ResourcePath> resolve_target(std::string_view target, std::string_view prefix);

// Resolves a Destination header (RFC 4918 §10.3): an absolute URI whose authority
// must equal host (the request's Host header, compared without regard to case) and
// whose scheme is http, or an absolute path; then as resolve_target. A URI for
// another host, and a path outside the mount (RFC 4918 §9.8.5), are other_server.
boost::system::result<ResourcePath> resolve_destination(std::string_view destination, std::string_view host,
                                                        std::string_view prefix);

// Percent-encodes one decoded segment for an href: unreserved characters
// (RFC 3986 §2.3) and the sub-delimiters that are safe in a path stay, every other
// byte becomes %XX (upper-case hex).
std::string encode_segment(std::string_view segment);
// The same, appended to out.
void append_encoded_segment(std::string& out, std::string_view segment);

} // namespace webdav

namespace boost::system {
template <>
struct is_error_code_enum<webdav::PathError> : std::true_type {};
} // namespace boost::system

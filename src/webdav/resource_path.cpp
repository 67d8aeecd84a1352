/*
 * Turns request targets and Destination values into decoded path segments below a mount prefix,
 * and turns segments back into encoded hrefs. resolve_destination strips scheme and authority,
 * then hands the rest to resolve_target, which checks characters and prefix on the raw text before
 * it splits and decodes. Dot segments are resolved during the split, so a resolved path holds no
 * empty, "." or ".." segment and no slash or NUL inside one. Failures are returned as codes of one
 * error category, which failure_status later maps to HTTP statuses.
 */
#include "webdav/resource_path.hpp"

#include "util/header_list.hpp"
#include "util/percent.hpp"

namespace webdav {

namespace {

class PathCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "webdav.path"; }
    std::string message(int ev) const override {
        switch (static_cast<PathError>(ev)) {
        case PathError::bad_character: return "bad character in path";
        case PathError::bad_segment: return "undecodable path segment";
        case PathError::above_root: return "path climbs above the root";
        case PathError::outside_mount: return "path outside the mount";
        case PathError::other_server: return "destination not served by this engine";
        }
        // Reached only when the number matches no enumerator; without a default label the compiler
        // can still warn about a forgotten one.
        return "path error";
    }
};

} // namespace

// Boost compares categories like this one by address, so every code must refer to this single
// object. Being a local static, it is built on first use.
boost::system::error_category const& path_category() noexcept {
    static PathCategory const category;
    return category;
}

boost::system::error_code make_error_code(PathError e) noexcept { return {static_cast<int>(e), path_category()}; }

// Joins decoded names without a leading or trailing slash: {"a", "b"} gives "a/b" and the root
// gives an empty string. The separator depends on out being non-empty, which relies on no segment
// being empty.
std::string ResourcePath::relative() const {
    std::string out;
    for (auto const& s : segments) {
        if (!out.empty()) out.push_back('/');
        out += s;
    }
    return out;
}

// The root is its own parent. A parent is a collection, hence the trailing slash.
ResourcePath ResourcePath::parent() const {
    ResourcePath p;
    p.segments = segments;
    if (!p.segments.empty()) p.segments.pop_back();
    p.trailing_slash = true;
    return p;
}

// The name is stored as given, so it must be one decoded segment, not a path or an encoded name.
ResourcePath ResourcePath::child(std::string name, bool collection) const {
    ResourcePath p;
    p.segments = segments;
    p.segments.push_back(std::move(name));
    p.trailing_slash = collection;
    return p;
}

// Compares whole segments, so "a" contains "a/b" but not "ab". A path contains itself, the root
// contains every path, and trailing slashes play no part.
bool ResourcePath::contains(ResourcePath const& other) const {
    if (other.segments.size() < segments.size()) return false;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i] != other.segments[i]) return false;
    return true;
}

// The prefix is copied verbatim and must already be encoded. With prefix "/dav", the collection
// {"a b"} becomes "/dav/a%20b/".
std::string ResourcePath::href(std::string_view prefix, bool collection) const {
    std::string out(prefix);
    for (auto const& s : segments) {
        out.push_back('/');
        append_encoded_segment(out, s);
    }
    if (collection || segments.empty()) out.push_back('/');
    return out;
}

namespace {

// Bytes that stay as they are in an encoded segment.
struct SegmentTable {
    bool keep[256]{};
    constexpr SegmentTable() {
        for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
        for (int c = '0'; c <= '9'; ++c) keep[c] = true;
        // Slash and percent are absent, so both are escaped inside a name and decoding the href
        // gives the same segment back.
        for (unsigned char c : std::string_view("-._~!$&'()*,;=:@")) keep[c] = true;
    }
};
constexpr SegmentTable segment_table;

} // namespace

// Copies kept bytes in runs instead of one by one. For "a b", the space at index 1 flushes "a",
// appends "%20" and moves run to 2; the final append adds "b".
void append_encoded_segment(std::string& out, std::string_view segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t run = 0;   // start of the run of kept bytes not yet appended
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // Plain char may be signed, and a negative value would index outside the table.
        auto c = static_cast<unsigned char>(segment[i]);
        if (segment_table.keep[c]) continue;
        out.append(segment.data() + run, i - run);
        char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(escaped, 3);
        run = i + 1;
    }
    out.append(segment.data() + run, segment.size() - run);
}

std::string encode_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    append_encoded_segment(out, segment);
    return out;
}

// The prefix is compared undecoded, so it must be spelled as clients send it. With prefix "/dav",
// "/dav/a/./b/../c%20d/?x" yields {"a", "c d"} with the trailing slash set.
boost::system::result<ResourcePath> resolve_target(std::string_view target, std::string_view prefix) {
    // Only the path counts: it ends at the first "?" or "#".
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    // Every byte must be printable ASCII.
    for (unsigned char c : path)
        if (c < 0x20 || c > 0x7e) return make_error_code(PathError::bad_character);
    // The prefix, followed by "/" or the end.
    if (path.substr(0, prefix.size()) != prefix) return make_error_code(PathError::outside_mount);
    std::string_view rest = path.substr(prefix.size());
    // Keeps "/davx" from matching the prefix "/dav".
    if (!rest.empty() && rest.front() != '/') return make_error_code(PathError::outside_mount);
    if (path.empty() || path.front() != '/') return make_error_code(PathError::outside_mount);

    ResourcePath out;
    // Must be read before the loop, which consumes rest.
    out.trailing_slash = !rest.empty() && rest.back() == '/';
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view raw = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        auto decoded = util::percent_decode(raw);
        if (!decoded) return make_error_code(PathError::bad_segment);
        std::string& seg = *decoded;
        // Tested after decoding, because "%2F" and "%00" only show their bytes then. A slash
        // inside a segment would read as two segments once joined.
        if (seg.find('/') != std::string::npos || seg.find('\0') != std::string::npos)
            return make_error_code(PathError::bad_segment);
        // Dot names are also compared decoded, so "%2e%2e" acts just like "..".
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Climbing past the mount is an error, not a stop at the root: "/a/../.." below the
            // mount pops "a" and then fails here.
            if (out.segments.empty()) return make_error_code(PathError::above_root);
            out.segments.pop_back();
            continue;
        }
        out.segments.push_back(std::move(seg));
    }
    return out;
}

boost::system::result<ResourcePath> resolve_destination(std::string_view destination, std::string_view host,
                                                        std::string_view prefix) {
    std::string_view path = destination;
    if (!destination.empty() && destination.front() != '/') {
        // An absolute URI: the scheme must be http and the authority our own.
        auto scheme_end = destination.find("://");
        if (scheme_end == std::string_view::npos) return make_error_code(PathError::other_server);
        if (!util::iequals(destination.substr(0, scheme_end), "http")) return make_error_code(PathError::other_server);
        std::string_view after = destination.substr(scheme_end + 3);
        std::size_t path_start = after.find_first_of("/?#");
        std::string_view authority = after.substr(0, path_start);
        // Credentials in the authority are not part of the host.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        // The authority is compared as text, port included and case ignored. Without a host to
        // compare against, no absolute URI is accepted.
        if (host.empty() || !util::iequals(authority, host)) return make_error_code(PathError::other_server);
        path = path_start == std::string_view::npos ? std::string_view("/") : after.substr(path_start);
        // What follows the authority may start with "?" or "#"; resolve_target would cut that to
        // an empty path, so the root is used instead.
        if (!path.empty() && path.front() != '/') path = "/";
    }
    // RFC 4918 §9.8.5, §9.9.4: a path on this host that the mount does not cover is
    // not served by this engine either, so it is a destination on another server.
    auto resolved = resolve_target(path, prefix);
    // Other errors pass through unchanged. The exchange matters to failure_status, which answers
    // 404 for outside_mount but 502 for other_server.
    if (!resolved && resolved.error() == make_error_code(PathError::outside_mount))
        return make_error_code(PathError::other_server);
    return resolved;
}

} // namespace webdav

// Request targets and Destination headers resolved beneath the mount prefix.
// Whatever the spelling, a resolved path holds only plain segments (no "", ".",
// "..", "/" or NUL), so it can never name anything above the content directory,
// and its href resolves back to the same path.
// Input: the target; for the Destination check, the text after the first "\n"
// is the Host header value.
#include "fuzz_support.hpp"

#include "webdav/resource_path.hpp"

#include <cstdint>

namespace {

void check_segments(webdav::ResourcePath const& p) {
    for (auto const& s : p.segments) {
        if (s.empty() || s == "." || s == "..") fuzzing::fail("dot or empty segment", s);
        if (s.find('/') != std::string::npos || s.find('\0') != std::string::npos) fuzzing::fail("slash or NUL", s);
    }
}

void check_round_trip(webdav::ResourcePath const& p) {
    auto href = p.href("/dav", p.trailing_slash);
    auto again = webdav::resolve_target(href, "/dav");
    if (!again) fuzzing::fail("href does not resolve", href);
    if (again->segments != p.segments) fuzzing::fail("href resolves to another path", href);
    if (!p.is_root() && again->trailing_slash != p.trailing_slash) fuzzing::fail("href lost the collection mark", href);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);

    if (auto p = webdav::resolve_target(in, "/dav")) {
        check_segments(*p);
        check_round_trip(*p);
        // The storage path never starts at "/" or climbs.
        auto rel = p->relative();
        if (rel.starts_with('/') || rel.starts_with("../") || rel == "..") fuzzing::fail("relative path escapes", rel);
    }

    auto nl = in.find('\n');
    std::string_view destination = in.substr(0, nl);
    std::string_view host = nl == std::string_view::npos ? std::string_view("127.0.0.1:8080") : in.substr(nl + 1);
    if (auto p = webdav::resolve_destination(destination, host, "/dav")) {
        check_segments(*p);
        check_round_trip(*p);
    }
    return 0;
}

// Any method with arbitrary header values (Range, If, Depth, Destination,
// Overwrite, Timeout, X-Update-Range and the conditional headers) through the
// engine over a fresh in-memory tree.
// Input, as text: "METHOD TARGET" on the first line, then "Name: value" lines, an
// empty line, and the body.
#include "fuzz_support.hpp"

#include "webdav/xml_reader.hpp"

#include <charconv>
#include <cstdint>

namespace {

std::string_view next_line(std::string_view& in) {
    auto p = in.find('\n');
    std::string_view line = in.substr(0, p);
    in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// A 206 with one part: Content-Range "bytes A-B/N" and a body of B-A+1 bytes.
void check_single_range(fuzzing::Outcome const& o) {
    auto range = o.response.headers.get("content-range");
    if (!range) return;   // multipart answers carry the ranges inside
    std::string_view r = *range;
    if (!r.starts_with("bytes ")) fuzzing::fail("content-range unit", r);
    r.remove_prefix(6);
    std::uint64_t a = 0, b = 0, n = 0;
    auto p1 = std::from_chars(r.data(), r.data() + r.size(), a);
    if (p1.ec != std::errc{} || p1.ptr == r.data() + r.size() || *p1.ptr != '-') fuzzing::fail("content-range form", *range);
    auto p2 = std::from_chars(p1.ptr + 1, r.data() + r.size(), b);
    if (p2.ec != std::errc{} || p2.ptr == r.data() + r.size() || *p2.ptr != '/') fuzzing::fail("content-range form", *range);
    auto p3 = std::from_chars(p2.ptr + 1, r.data() + r.size(), n);
    if (p3.ec != std::errc{}) fuzzing::fail("content-range form", *range);
    if (a > b || b >= n) fuzzing::fail("content-range outside the file", *range);
    if (!o.stream_failed && o.body.size() != b - a + 1) fuzzing::fail("range body length", *range);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);
    std::string_view request_line = next_line(in);
    auto sp = request_line.find(' ');
    if (sp == std::string_view::npos || sp == 0) return 0;
    std::string method(request_line.substr(0, sp));
    std::string target(request_line.substr(sp + 1));

    util::HeaderList headers;
    bool has_host = false;
    while (!in.empty()) {
        auto line = next_line(in);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        std::string name(line.substr(0, colon));
        if (util::iequals(name, "host")) has_host = true;
        headers.add(std::move(name), std::string(value));
    }
    if (!has_host) headers.add("Host", "127.0.0.1:8080");

    auto engine = fuzzing::make_memory_engine();   // fresh tree: methods may change it
    auto out = fuzzing::run_engine(*engine, method, target, headers, std::string(in));
    bool head = method == "HEAD";
    fuzzing::check_answer(out, head);
    if (out.response.status == 206 && !head) check_single_range(out);

    // The tree stays usable: the root still lists.
    util::HeaderList probe;
    probe.add("Host", "127.0.0.1:8080");
    probe.add("Depth", "1");
    auto listing = fuzzing::run_engine(*engine, "PROPFIND", "/dav/", probe, {});
    if (listing.response.status != 207) fuzzing::fail("root no longer lists", std::to_string(listing.response.status));
    if (!webdav::xml::parse(listing.body)) fuzzing::fail("listing is malformed XML");
    return 0;
}

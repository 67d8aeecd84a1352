// PROPFIND, PROPPATCH and LOCK request bodies through the engine over in-memory
// storage. The first byte picks the method, the target and the Depth header; the
// rest is the body. Every XML answer the engine writes must itself be well-formed,
// and no larger than twice the body plus 4 KiB for each resource it reports on.
#include "fuzz_support.hpp"

#include "webdav/xml_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<std::string_view, 3> methods{"PROPFIND", "PROPPATCH", "LOCK"};
    static constexpr std::array<std::string_view, 4> targets{"/dav/a.txt", "/dav/docs/", "/dav/", "/dav/new.txt"};
    static constexpr std::array<std::string_view, 4> depths{"0", "1", "infinity", ""};
    std::uint8_t pick = data[0];
    auto method = methods[pick % methods.size()];
    auto target = targets[(pick / 3) % targets.size()];
    auto depth = depths[(pick / 12) % depths.size()];
    std::string body(reinterpret_cast<char const*>(data + 1), size - 1);

    static auto const engine = fuzzing::make_memory_engine();   // these methods change no content
    util::HeaderList headers;
    headers.add("Host", "127.0.0.1:8080");
    if (!depth.empty()) headers.add("Depth", std::string(depth));
    if (pick & 0x80) headers.add("x-litmus", "fuzz");
    headers.add("Content-Type", "application/xml");
    auto out = fuzzing::run_engine(*engine, method, target, headers, std::move(body));
    fuzzing::check_answer(out);

    auto type = out.response.headers.get("content-type");
    if (type && type->find("xml") != std::string_view::npos && !out.body.empty()) {
        if (!webdav::xml::parse(out.body)) fuzzing::fail("engine wrote malformed XML", out.body);
    }
    std::size_t resources = 0;
    for (auto pos = out.body.find("<D:response>"); pos != std::string::npos; pos = out.body.find("<D:response>", pos + 1))
        ++resources;
    if (out.body.size() > std::max<std::size_t>(resources, 1) * (2 * (size - 1) + 4096))
        fuzzing::fail("answer larger than twice the request", out.body.substr(0, 4096));
    return 0;
}

// check_basic_auth and the strict Base64 decoder beneath it.
// Input: user NUL password NUL header value (missing parts are empty).
// Strict Base64 is canonical, so the credentials are accepted for exactly one
// header value: "Basic " followed by the encoding of user ":" password, and only
// when the user name holds no ":" and the text is UTF-8.
#include "fuzz_support.hpp"

#include "gate/credentials.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view in(reinterpret_cast<char const*>(data), size);
    auto cut = [&in]() {
        auto p = in.find('\0');
        std::string_view part = in.substr(0, p);
        in = p == std::string_view::npos ? std::string_view{} : in.substr(p + 1);
        return part;
    };
    std::string_view user = cut();
    std::string_view pass = cut();
    std::string_view value = in;

    // The decoder: whatever it accepts encodes back to the same text, and whatever
    // it is given as an encoding decodes back to the bytes.
    if (auto decoded = util::base64_decode_strict(value)) {
        if (util::base64_encode(*decoded) != value) fuzzing::fail("decode is not the inverse of encode");
    }
    auto encoded = util::base64_encode(value);
    auto back = util::base64_decode_strict(encoded);
    if (!back || *back != value) fuzzing::fail("encode then decode lost bytes");

    http::Fields headers;
    headers.insert(http::bhttp::field::authorization, value);
    // A second Authorization line never counts: only the first is read.
    std::string right = "Basic " + util::base64_encode(std::string(user) + ":" + std::string(pass));
    headers.insert(http::bhttp::field::authorization, right);
    bool accepted = gate::check_basic_auth(headers, user, pass);

    std::string text = std::string(user) + ":" + std::string(pass);
    // The header keeps the value without its surrounding white space (RFC 9110 §5.5).
    std::string_view stored = headers.find(http::bhttp::field::authorization)->value();
    bool expected = user.find(':') == std::string_view::npos && util::is_valid_utf8(text) && stored == right;
    if (accepted != expected) fuzzing::fail(accepted ? "wrong credentials accepted" : "right credentials refused");
    return 0;
}

#pragma once
// Strict Base64 (RFC 4648, standard alphabet): padding required, "=" only as the
// final padding, unused low bits of the last symbol zero, no other characters.
#include <optional>
#include <string>
#include <string_view>

namespace util {

std::optional<std::string> base64_decode_strict(std::string_view text);

std::string base64_encode(std::string_view bytes);

} // namespace util

#pragma once
// UTF-8 validation with the decoder's descriptions of the first fault.
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Nothing when bytes are valid UTF-8; otherwise the description of the first fault:
// "invalid utf-8 sequence of N bytes from index I" or, when the input ends inside a
// sequence, "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes); }

// The bytes as text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace util

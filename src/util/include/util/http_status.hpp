#pragma once
// Reason phrases for HTTP status codes.
#include <string_view>

namespace util {

// The standard reason phrase of a status code (RFC 9110 §15, RFC 4918 §11 and the
// other registered codes), as a status line or a WebDAV D:status writes it:
// "OK", "Multi-Status", "Payload Too Large". "Unknown" for an unregistered code.
// The returned text is static.
std::string_view reason_phrase(unsigned status) noexcept;

} // namespace util

#pragma once
// The response head as it goes on the wire: the status line and the header lines
// that a handler and the layers set. The response writer (http/response_writer.hpp)
// adds, per response, Date (unless present), the framing (Content-Length or
// Transfer-Encoding) and Connection.
#include "http/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// What append_head found in the headers while it wrote them.
struct HeadInfo {
    bool has_date = false;                          // a Date line was written
    std::optional<std::uint64_t> declared_length;   // a valid Content-Length the handler set (not written)
};

// Appends the status line and every header line of r to out, except Content-Length,
// Transfer-Encoding and Connection, which the response writer adds itself. Each line
// ends with CRLF; the blank line that ends the head is not written.
HeadInfo append_head(std::string& out, Response const& r);

// The head of a response that is the same for every request that gets it (an
// embedded asset), serialised once and then written as it is. It holds the headers
// that the router's layers add on the way out, added with the same functions the
// router uses; the router leaves a response that carries a prepared head as it is.
class PreparedHead {
public:
    // Adds the layers' headers to r (add_cors_headers, then add_frame_headers), then
    // serialises its status line and headers with append_head. r's body is ignored.
    explicit PreparedHead(Response r);

    // The status line and header lines, each ended by CRLF.
    std::string_view lines() const noexcept { return lines_; }
    HeadInfo const& info() const noexcept { return info_; }

private:
    std::string lines_;
    HeadInfo info_;
};

} // namespace http

#pragma once
// The one table from a failure to its answer: status, whether the connection
// closes, and the extra headers some clients need.
#include "webdav/engine.hpp"

#include <boost/system/error_code.hpp>

#include <system_error>

namespace webdav {

// Failures of the protocol layer itself (not of storage or path resolution).
enum class DavError {
    unknown_method = 1,   // 501, close
    bad_request,          // malformed header or body (400, close)
    bad_xml,              // malformed or refused request XML (400, close)
    not_utf8,             // body text is not UTF-8 (415)
    too_large,            // request body over the limit (413, close)
    body_mismatch,        // body shorter or longer than announced (400, close)
    collection_get,       // GET/HEAD on a collection path ending in "/" (405, close)
    transport,            // the request body could not be read (502, close)
};

boost::system::error_code make_error_code(DavError e) noexcept;
boost::system::error_category const& dav_category() noexcept;

struct FailureStatus {
    unsigned status = 500;
    bool close = true;
};

// The status table: storage errors, path errors, protocol errors and transport
// errors (by their generic condition: not found 404, permission 403, exists 409,
// timed out 504, otherwise 502) each map to one status and close flag.
FailureStatus failure_status(boost::system::error_code ec) noexcept;

// The answer to a failure: its status, "Content-Length: 0", an empty body and
// "connection: close" when the table says so.
Response failure_response(boost::system::error_code ec);

// A plain refusal by a method handler (409, 412, 416, ...): the status with
// "Content-Length: 0" and an empty body; the connection stays open unless close.
Response status_response(unsigned status, bool close = false);

// Adds the four no-cache headers to a 404 answer for a client whose user agent
// contains "Microsoft" (case-sensitive), so it does not cache the negative answer.
void apply_client_quirks(Response& response, util::HeaderList const& request_headers);

} // namespace webdav

namespace boost::system {
template <>
struct is_error_code_enum<webdav::DavError> : std::true_type {};
} // namespace boost::system

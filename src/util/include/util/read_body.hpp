#pragma once
// Reading a request body to its end under a size bound: into memory, or piece by
// piece into a sink.
#include "util/body.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace util {

enum class BodyError {
    too_large = 1,   // the body (declared or received) is longer than the bound
};

boost::system::error_code make_error_code(BodyError e) noexcept;
boost::system::error_category const& body_category() noexcept;

// Takes one piece of a body; an error stops the reading and is passed on.
using BodySink = std::function<boost::system::error_code(std::span<char const>)>;

// Reads body to its end through buf (not empty), handing each piece to sink as it
// arrives, and returns the number of bytes read. Fails with BodyError::too_large
// before reading a byte when the declared length is beyond limit, and before
// handing on the piece that would take the total beyond it; with the reader's
// error when the body cannot be read; with the sink's error when it gives one.
// After a failure the rest of the body may still be on the connection.
boost::asio::awaitable<boost::system::result<std::uint64_t>> read_body_into(BodyReader& body, std::uint64_t limit,
                                                                            std::span<char> buf, BodySink const& sink);

// The whole body in memory, with the same bound and failures as read_body_into.
boost::asio::awaitable<boost::system::result<std::string>> read_whole_body(BodyReader& body, std::size_t limit);

} // namespace util

namespace boost::system {
template <>
struct is_error_code_enum<util::BodyError> : std::true_type {};
} // namespace boost::system

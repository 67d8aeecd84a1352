#pragma once
// One-shot decoding of raw DEFLATE streams (RFC 1951: no zlib or gzip wrapper).
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <span>
#include <system_error>
#include <vector>

namespace util {

enum class inflate_error {
    bad_data = 1,          // the stream is not valid DEFLATE
    short_output,          // the stream ended before plain_size bytes came out
    insufficient_space,    // the stream holds more than plain_size bytes
    out_of_memory,         // no memory for the decoder or the output
};

boost::system::error_category const& inflate_category() noexcept;
boost::system::error_code make_error_code(inflate_error e) noexcept;

// Decodes the raw DEFLATE stream `stored`, which must inflate to exactly plain_size
// bytes, into a new vector. Fails with an inflate_error whose message() is the
// decoder's description of the fault. Never throws; thread-safe.
boost::system::result<std::vector<char>> inflate_raw(std::span<char const> stored, std::size_t plain_size) noexcept;

} // namespace util

template <>
struct boost::system::is_error_code_enum<util::inflate_error> : std::true_type {};

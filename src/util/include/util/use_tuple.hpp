#pragma once
// The completion token of the socket code: the coroutine resumes with the error
// code and the result as a tuple, so a failed read or write is a value, not an
// exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace util {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace util

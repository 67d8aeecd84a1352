#pragma once
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace http {

// A handler always answers: every outcome is a Response, nothing is thrown.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A handler that answers at once, without waiting for anything (it reads no body
// and streams nothing): called without a coroutine of its own.
using SyncHandler = std::function<Response(Request&)>;

} // namespace http

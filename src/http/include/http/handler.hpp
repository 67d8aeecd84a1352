#pragma once
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace http {

// A handler always answers: every outcome is a Response, nothing is thrown.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

} // namespace http

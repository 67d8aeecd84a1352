#pragma once
// File-system work that may take long, run off the event loop: on a pool of
// threads of its own, while the coroutine that handed it over waits.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace webdav {

// Runs fn on pool and resumes on the calling coroutine's executor with its result;
// inline when pool is null. fn runs while the caller waits, so it may use the
// caller's locals by reference; it must not touch the connection. An exception
// thrown by fn reaches the caller.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(std::shared_ptr<boost::asio::thread_pool> const& pool,
                                                               Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    if (!pool) co_return fn();
    co_return co_await boost::asio::co_spawn(
        pool->get_executor(), [&fn]() -> boost::asio::awaitable<R> { co_return fn(); }, boost::asio::use_awaitable);
}

} // namespace webdav

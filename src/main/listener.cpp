#include "main/listener.hpp"
#include "util/use_tuple.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using util::use_tuple;

namespace {

// Accept failures that concern only the one incoming connection.
bool is_connection_error(error_code const& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::timed_out ||
           ec.value() == EPROTO || ec.value() == ENETDOWN || ec.value() == ENOPROTOOPT ||
           ec.value() == EHOSTDOWN || ec.value() == ENONET || ec.value() == EHOSTUNREACH ||
           ec.value() == EOPNOTSUPP || ec.value() == ENETUNREACH || ec.value() == EPERM;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<http::Handler const> router,
                                  EventLoops& loops, ConnectionOptions options) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        bool wait = false;
        try {
            // A connection goes to the next event loop.
            auto [ec, socket] = co_await acceptor.async_accept(loops.next().get_executor(), use_tuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (!ec) serve_connection(std::move(socket), router, options);
            // Out of descriptors or another failure of the listener: wait a second.
            else wait = !is_connection_error(ec);
        } catch (...) {
            // Out of memory for the connection's coroutine: the connection is gone.
            wait = true;
        }
        if (wait) {
            pause.expires_after(std::chrono::seconds(1));
            co_await pause.async_wait(use_tuple);
        }
    }
}

} // namespace

error_code open_listener(tcp::acceptor& acceptor, tcp::endpoint const& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
    acceptor.bind(endpoint, ec);
    if (ec) return ec;
    acceptor.listen(128, ec);
    return ec;
}

void serve(tcp::acceptor& acceptor, http::Handler router, EventLoops& loops, ConnectionOptions options) {
    auto shared = std::make_shared<http::Handler const>(std::move(router));
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor, std::move(shared), loops, options),
                   [](std::exception_ptr) {});
}

struct EventLoops::Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    // Made with the loop: asio creates an io_context's reactor (an epoll descriptor,
    // an eventfd and a timerfd) with the first timer or socket that needs it. Out of
    // descriptors, that would fail on the loop's first connection, in the accept
    // loop, as an exception; this timer makes the reactor now, at start-up.
    asio::steady_timer reactor_maker{ioc};
    std::thread thread;
};

EventLoops::EventLoops(unsigned count) {
    try {
        loops_.reserve(std::max(1u, count));
        for (unsigned i = 0; i < std::max(1u, count); ++i) loops_.push_back(std::make_unique<Loop>());
        // The loop threads are not pinned to CPUs: work a request hands to other
        // threads (a large directory's listing) must find the idle CPUs.
        for (auto& l : loops_) l->thread = std::thread([&ioc = l->ioc] { ioc.run(); });
    } catch (...) {
        stop_all();
        throw;
    }
}

EventLoops::~EventLoops() { stop_all(); }

void EventLoops::stop_all() noexcept {
    for (auto& l : loops_) {
        l->guard.reset();
        l->ioc.stop();
    }
    for (auto& l : loops_)
        if (l->thread.joinable()) l->thread.join();
}

asio::io_context& EventLoops::next() { return loops_[next_++ % loops_.size()]->ioc; }

} // namespace server


#include "http/static_send.hpp"

#include "http/response_writer.hpp"
#include "util/use_tuple.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What one pipe is asked to hold: a larger pipe moves a body in fewer calls. A
// pipe that cannot grow keeps its default size (the per-user pipe budget is spent),
// which only means more calls.
constexpr int pipe_size = 1024 * 1024;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
};

void close_pipe(Pipe p) {
    ::close(p.read_end);
    ::close(p.write_end);
}

// The free pipes of this thread. A pipe is taken for one response and given back
// empty to the pool of whichever thread ends that response.
struct PipePool {
    std::vector<Pipe> free;
    ~PipePool() {
        for (Pipe p : free) close_pipe(p);
    }
};

thread_local PipePool pool;

// A pipe held for one response: back to the pool when the body went out in full,
// closed otherwise (it may still hold pages of the body).
class PipeLease {
public:
    PipeLease() {
        if (!pool.free.empty()) {
            pipe_ = pool.free.back();
            pool.free.pop_back();
            return;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        pipe_ = {fds[0], fds[1]};
        ::fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
    }
    PipeLease(PipeLease const&) = delete;
    PipeLease& operator=(PipeLease const&) = delete;
    ~PipeLease() {
        if (pipe_.read_end < 0) return;
        if (empty_ && pool.free.size() < static_pipes_kept) pool.free.push_back(pipe_);
        else close_pipe(pipe_);
    }
    bool valid() const { return pipe_.read_end >= 0; }
    Pipe const& get() const { return pipe_; }
    void mark_empty() { empty_ = true; }

private:
    Pipe pipe_;
    bool empty_ = false;
};

} // namespace

void block_sigpipe_on_this_thread() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    blocked = ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

asio::awaitable<bool> write_static_response(tcp::socket& socket, std::string_view head_block, std::string_view body) {
    PipeLease lease;
    boost::system::error_code ec;
    // The setter costs a syscall every time; the getter reads asio's own flag.
    if (lease.valid() && !socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (!lease.valid() || ec) {
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head_block), asio::buffer(body)};
        auto [wec, n] = co_await write_all(socket, bufs);
        co_return !wec;
    }
    int const fd = socket.native_handle();
    Pipe const& p = lease.get();
    // The body's lead is spliced, its tail copied (see static_tail_copied).
    std::size_t const lead = body.size() - std::min(body.size(), static_tail_copied);
    std::string_view tail = body.substr(lead);
    std::size_t queued = 0;   // lead bytes handed to the pipe
    std::size_t sent = 0;     // lead bytes the socket took
    for (;;) {
        if (!head_block.empty()) {
            // The head, copied: the connection rewrites its buffer for the next
            // response while the socket may still hold these bytes. MSG_MORE keeps it
            // back for the body's first segment.
            ssize_t n = ::send(fd, head_block.data(), head_block.size(), MSG_MORE | MSG_NOSIGNAL);
            if (n > 0) {
                head_block.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
        } else if (sent < lead) {
            // Top the pipe up with the next pages of the lead (references, no copy).
            if (queued < lead) {
                iovec iov{const_cast<char*>(body.data() + queued), lead - queued};
                ssize_t v = ::vmsplice(p.write_end, &iov, 1, SPLICE_F_NONBLOCK);
                if (v > 0) queued += static_cast<std::size_t>(v);
                else if (v < 0 && errno != EAGAIN && errno != EINTR) co_return false;
                if (queued == sent) continue;   // interrupted before the pipe took anything
            }
            // Move what the pipe holds to the socket; the tail follows, so no push.
            block_sigpipe_on_this_thread();
            ssize_t n = ::splice(p.read_end, nullptr, fd, nullptr, queued - sent, SPLICE_F_NONBLOCK | SPLICE_F_MORE);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) co_return false;
        } else if (!tail.empty()) {
            ssize_t n = ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
            if (n > 0) {
                tail.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
        } else {
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return false;
        auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, util::use_tuple);
        if (wec) co_return false;
    }
    lease.mark_empty();
    co_return true;
}

} // namespace http

// Large bodies of the process's own, spliced onto the socket: byte for byte at every
// size around the splice limits, under a slow reader, and with a peer that leaves.
#include "http/static_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The body bytes: they must outlive every send, as embedded assets do.
std::string const& body_bytes() {
    static std::string const bytes = [] {
        std::string s(5 * 1024 * 1024, '\0');
        for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>('a' + (k * 7 + k / 4093) % 26);
        return s;
    }();
    return bytes;
}

// One server-side connection on loopback with its client descriptor. The send runs
// on the test's own thread, so every send of a test draws on the same pipe pool.
struct Link {
    asio::io_context io;
    tcp::socket server{io};
    int client = -1;

    // rcvbuf: a small client receive buffer (0 keeps the default) so the sender
    // meets a full socket often.
    explicit Link(int rcvbuf = 0) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(acceptor.local_endpoint().port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        acceptor.accept(server);
    }
    ~Link() {
        if (client >= 0) ::close(client);
    }

    // Sends head and body while reader runs on a thread of its own; returns the
    // send's result. Once the reader is done the client resets the connection, so a
    // sender that has more to send than the reader took fails instead of waiting.
    template <class Reader>
    bool send(std::string_view head, std::string_view body, Reader reader) {
        auto done = asio::co_spawn(io, http::write_static_response(server, head, body), asio::use_future);
        std::thread t([&] {
            reader();
            if (client < 0) return;
            linger reset{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(client);
            client = -1;
        });
        io.run();
        t.join();
        return done.get();
    }
};

// Reads exactly n bytes (or until the peer closes or 10 s pass), reading at most
// chunk bytes at a time and pausing pause between reads.
std::string read_n(int fd, std::size_t n, std::size_t chunk = 1 << 20,
                   std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    std::string out;
    std::vector<char> buf(chunk);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t got = ::recv(fd, buf.data(), std::min(chunk, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(got));
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return out;
}

TEST(StaticSend, BodiesOfEverySizeArriveWhole) {
    constexpr std::size_t pipe = 1024 * 1024;
    constexpr std::size_t tail = http::static_tail_copied;
    struct Case {
        const char* name;
        std::size_t offset;   // where the body starts in its pages
        std::size_t size;
        int rcvbuf;
        std::size_t read_chunk;
        int pause_us;
    };
    Case const cases[] = {
        {"one byte, all of it copied", 0, 1, 0, 1 << 20, 0},
        {"just under the copied tail", 3, tail - 1, 0, 1 << 20, 0},
        {"the copied tail exactly", 0, tail, 0, 1 << 20, 0},
        {"one spliced byte before the tail", 0, tail + 1, 0, 1 << 20, 0},
        {"a pipe's worth spliced, page-aligned", 0, pipe + tail, 0, 1 << 20, 0},
        {"a pipe's worth and one, unaligned", 4095, pipe + tail + 1, 0, 1 << 20, 0},
        {"the bundle's size", 17, 1456963, 0, 1 << 20, 0},
        {"several pipes, slow reader", 1, 3 * pipe + 7, 8192, 4096, 50},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view body = std::string_view(body_bytes()).substr(c.offset, c.size);
        std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
        Link link(c.rcvbuf);
        std::string got;
        EXPECT_TRUE(link.send(head, body, [&] {
            got = read_n(link.client, head.size() + c.size, c.read_chunk, std::chrono::microseconds(c.pause_us));
        }));
        ASSERT_EQ(got.size(), head.size() + c.size);
        EXPECT_EQ(got.substr(0, head.size()), head);
        EXPECT_TRUE(std::string_view(got).substr(head.size()) == body) << "body differs";
    }
}

// A peer that leaves midway ends the send with false, without a signal ending the
// process; the pipe it held still has body pages in it and is not handed to the
// next response, which arrives whole.
TEST(StaticSend, PeerClosingMidwayEndsOnlyThatSend) {
    std::string_view body = std::string_view(body_bytes()).substr(0, 4 * 1024 * 1024);
    std::string const head = "HTTP/1.1 200 OK\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            Link link(8192);
            std::size_t got = 0;
            EXPECT_FALSE(link.send(head, body, [&] {
                got = read_n(link.client, 100 * 1000).size();
                ::close(link.client);
                link.client = -1;
            }));
            EXPECT_EQ(got, 100u * 1000);
        }
        // The next send, on the same thread's pool, from another offset of the body.
        Link link;
        std::string_view next = std::string_view(body_bytes()).substr(1000 + round, 2 * 1024 * 1024);
        std::string got;
        EXPECT_TRUE(link.send(head, next, [&] { got = read_n(link.client, head.size() + next.size()); }));
        EXPECT_TRUE(got.size() == head.size() + next.size() && std::string_view(got).substr(head.size()) == next);
    }
}

} // namespace

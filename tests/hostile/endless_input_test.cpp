// Clients that never stop sending: every buffer a connection holds has a bound, so
// a chunk-size line, a trailer section or a head that never ends gets its refusal
// soon after the bound and the connection ends, on every route, before any
// credentials; the server's memory stays flat however much was sent.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;   // the sanitizers' own allocators hold freed memory
#else
constexpr bool sanitized = false;
#endif

// The process's resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What one flooding connection saw.
struct Flood {
    std::string answer;             // the first bytes the server wrote
    std::uint64_t sent = 0;         // bytes the kernel took from us
    bool ended = false;             // the server ended the connection (reset or close)
    Clock::duration after_bound{};  // from passing the bound to the end
};

// Sends `lead`, then `fill` repeated without end (made as it goes out), until the
// server ends the connection, `cap` bytes went out or `give_up` passed. `bound` is
// the number of bytes after which the server must have had enough.
Flood flood(unsigned short port, std::string const& lead, char fill, std::uint64_t bound, std::uint64_t cap,
            Clock::duration give_up = std::chrono::seconds(5)) {
    Flood f;
    int fd = connect_loopback(port);
    if (fd < 0) return f;
    std::string const block(64 * 1024, fill);
    std::string_view pending = lead;
    auto start = Clock::now();
    std::optional<Clock::time_point> passed;
    bool read_closed = false;
    while (Clock::now() - start < give_up && f.sent < cap) {
        pollfd p{fd, static_cast<short>(POLLOUT | (read_closed ? 0 : POLLIN)), 0};
        if (::poll(&p, 1, 100) < 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0 && f.answer.size() < 64 * 1024) f.answer.append(buf, static_cast<std::size_t>(n));
            if (n == 0) read_closed = true;   // the answer is complete; the server lingers
            if (n < 0 && errno != EAGAIN) {
                f.ended = true;
                break;
            }
        }
        if (p.revents & POLLOUT) {
            if (pending.empty()) pending = block;
            ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                f.ended = true;   // reset, or the server's side is closed
                break;
            }
            if (n > 0) {
                pending.remove_prefix(static_cast<std::size_t>(n));
                f.sent += static_cast<std::uint64_t>(n);
                if (!passed && f.sent >= lead.size() + bound) passed = Clock::now();
            }
        }
    }
    if (passed) f.after_bound = Clock::now() - *passed;
    ::close(fd);
    return f;
}

unsigned status_of(std::string const& answer) {
    unsigned status = 0;
    std::sscanf(answer.c_str(), "HTTP/1.1 %u ", &status);
    return status;
}

class EndlessInputTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<app::AppState> state = make_state(dir.path());
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
};

struct Route {
    const char* name;
    const char* target;
};
// An asset (answered before the body), the WebDAV mount without credentials (the
// challenge, before the body), and the endpoint that reads the body itself.
const Route routes[] = {{"asset", "/favicon.svg"}, {"dav without credentials", "/dav/"}, {"rpc", "/rpc"}};

struct Variant {
    const char* name;
    const char* body_lead;   // after the head
    char fill;
};
// The bound each variant passes: the chunk line's 4 KiB or the trailer's 8 KiB,
// measured generously.
constexpr std::uint64_t framing_bound = 8 * 1024;
const Variant variants[] = {
    {"endless chunk extension", "1;", 'e'},
    {"endless zeros as the chunk size", "", '0'},
    {"endless trailer line", "0\r\nX-Trailer: ", 't'},
};

std::string chunked_head(const char* target) {
    return std::string("POST ") + target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST_F(EndlessInputTest, EndlessChunkFramingEndsTheConnectionSoonAfterItsBound) {
    for (auto const& r : routes) {
        for (auto const& v : variants) {
            SCOPED_TRACE(std::string(r.name) + ", " + v.name);
            auto f = flood(port(), chunked_head(r.target) + v.body_lead, v.fill, framing_bound, 400u << 20);
            EXPECT_TRUE(f.ended) << "still open after " << f.sent << " bytes";
            EXPECT_LT(f.after_bound, std::chrono::seconds(1));
            EXPECT_EQ(status_of(f.answer), 400u) << f.answer.substr(0, 200);
            EXPECT_NE(f.answer.find("\r\nConnection: close\r\n"), std::string::npos) << f.answer.substr(0, 200);
        }
    }
    EXPECT_EQ(request(port(), "GET", "/favicon.svg").status, 200u);
}

TEST_F(EndlessInputTest, FramingJustInsideItsBoundsIsServed) {
    // A chunk line of almost 4 KiB and a trailer section of almost 8 KiB are framing
    // like any other: the body arrives and the connection goes on.
    std::string body = "1;" + std::string(4000, 'e') + "\r\nx\r\n0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n";
    std::string bytes = chunked_head("/rpc") + body + "GET /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    auto replies = parse_replies(roundtrip(port(), bytes));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[1].status, 404u);
}

TEST_F(EndlessInputTest, MemoryStaysFlatWhileHundredsOfMegabytesArrive) {
    // One round of every kind first, so the loops' buffers and the allocator's
    // arenas exist before the baseline.
    for (auto const& r : routes)
        for (auto const& v : variants) flood(port(), chunked_head(r.target) + v.body_lead, v.fill, framing_bound, 64u << 20);
    std::size_t before = resident_bytes();
    std::uint64_t const total = sanitized ? (40u << 20) : (400u << 20);
    std::uint64_t sent = 0;
    int connections = 0;
    auto start = Clock::now();
    while (sent < total && Clock::now() - start < std::chrono::seconds(30)) {
        auto const& r = routes[connections % 3];
        auto const& v = variants[(connections / 3) % 3];
        auto f = flood(port(), chunked_head(r.target) + v.body_lead, v.fill, framing_bound, total - sent);
        sent += f.sent;
        ++connections;
    }
    std::size_t after = resident_bytes();
    EXPECT_GE(sent, total);
    std::printf("%llu MiB sent over %d connections in %.2f s; resident memory %+.1f MiB\n",
                static_cast<unsigned long long>(sent >> 20), connections,
                std::chrono::duration<double>(Clock::now() - start).count(),
                (static_cast<double>(after) - static_cast<double>(before)) / (1 << 20));
    if (!sanitized) {
        EXPECT_LT(after, before + (16u << 20));
    }
    EXPECT_EQ(request(port(), "GET", "/favicon.svg").status, 200u);
}

TEST_F(EndlessInputTest, EndlessHeadGets431AndTheNextConnectionIsServed) {
    struct Case {
        const char* name;
        std::string lead;
        char fill;
    };
    const Case cases[] = {
        {"endless header line", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: ", 'a'},
        {"endless target", "GET /dav/", 'a'},
        {"endless header name", "GET / HTTP/1.1\r\nHost: t\r\nX-", 'n'},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = flood(port(), c.lead, c.fill, 64 * 1024, 400u << 20);
        EXPECT_TRUE(f.ended) << "still open after " << f.sent << " bytes";
        EXPECT_LT(f.after_bound, std::chrono::seconds(1));
        unsigned status = status_of(f.answer);
        EXPECT_TRUE(status == 431u || status == 400u) << f.answer.substr(0, 200);
        EXPECT_EQ(request(port(), "GET", "/favicon.svg").status, 200u);
    }
}

} // namespace

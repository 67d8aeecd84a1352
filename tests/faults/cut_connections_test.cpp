// Connections that end at every awkward moment, against the in-process server over
// a real content directory: the old file stays as it was, no temporary upload file
// is left behind, and the server goes on serving.
#include "test_server.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string auth = "Authorization: Basic " + util::base64_encode("admin:vorbu");

std::string read_file(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void send_all(int fd, std::string const& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Closes with a reset (SO_LINGER 0), as a client that crashes or loses its network.
void reset_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

std::size_t temp_files(fs::path const& dir) {
    std::size_t n = 0;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tarn-upload-")) ++n;
    return n;
}

// Waits until the server has cleaned up after a cut upload.
bool no_temp_files_soon(fs::path const& dir) {
    for (int i = 0; i < 200; ++i) {
        if (temp_files(dir) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class CutTest : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<app::AppState> state = make_state(dir.path());
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
};

TEST_F(CutTest, CutUploadsKeepTheOldFile) {
    const std::string put = "PUT /dav/keep.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    const std::string body(200000, 'n');
    struct Case {
        const char* name;
        std::string bytes;   // everything the client sends before it goes away
        bool reset;          // a reset instead of an orderly close
    };
    const Case cases[] = {
        {"inside the header block", put.substr(0, put.size() - 10), false},
        {"after the headers, before the body", put + "Content-Length: 200000\r\n\r\n", false},
        {"mid-body", put + "Content-Length: 200000\r\n\r\n" + body.substr(0, 100000), false},
        {"mid-body with a reset", put + "Content-Length: 200000\r\n\r\n" + body.substr(0, 100000), true},
        {"one byte short", put + "Content-Length: 200000\r\n\r\n" + body.substr(0, 199999), false},
        {"mid-chunk", put + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + body.substr(0, 30000), false},
        {"inside a chunk size", put + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) + "\r\n1f", false},
        {"before the last chunk", put + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) + "\r\n", true},
        {"after waiting for 100 Continue",
         put + "Expect: 100-continue\r\nContent-Length: 200000\r\n\r\n", false},
        {"chunked, shorter than announced",
         put + "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: 500\r\n\r\n10\r\n" + body.substr(0, 16) +
             "\r\n0\r\n\r\n",
         false},
        {"chunked, longer than announced",
         put + "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: 5\r\n\r\n10\r\n" + body.substr(0, 16) +
             "\r\n0\r\n\r\n",
         false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("keep.txt", "old content");
        int fd = connect_loopback(port());
        ASSERT_GE(fd, 0);
        send_all(fd, c.bytes);
        // Give the server the bytes before the connection goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.reset) reset_close(fd);
        else ::close(fd);
        EXPECT_TRUE(no_temp_files_soon(dir.path()));
        EXPECT_EQ(read_file(dir.path() / "keep.txt"), "old content");
    }
    // A whole upload still goes through afterwards.
    auto r = request(port(), "PUT", "/dav/keep.txt", {auth}, "new content");
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(read_file(dir.path() / "keep.txt"), "new content");
}

TEST_F(CutTest, ClientsThatLeaveMidResponseDoNotStopTheServer) {
    std::string big(16 * 1024 * 1024, 'b');
    dir.write("big.bin", big);
    struct Case {
        const char* name;
        std::string request;
        std::size_t read_before_leaving;
    };
    const std::string get = "GET /dav/big.bin HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    const Case cases[] = {
        {"download, nothing read", get + "\r\n", 0},
        {"download, part read", get + "\r\n", 300000},
        {"ranged download, part read", get + "Range: bytes=1000-9000000\r\n\r\n", 100000},
        {"multipart ranges, part read", get + "Range: bytes=0-5000000,6000000-12000000\r\n\r\n", 100000},
        {"pipelined downloads", get + "\r\n" + get + "\r\n" + get + "\r\n", 20000},
        {"large listing", "PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\n" + auth + "\r\nDepth: 1\r\n\r\n", 10},
        {"page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 3; ++round) {
            int fd = connect_loopback(port());
            ASSERT_GE(fd, 0);
            send_all(fd, c.request);
            std::size_t got = 0;
            char buf[65536];
            while (got < c.read_before_leaving) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            EXPECT_GE(got, c.read_before_leaving);
            reset_close(fd);
        }
    }
    // Still serving, and a whole download is intact.
    auto r = request(port(), "GET", "/dav/big.bin", {auth});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
}

// An answer that closes the connection while the client still sends, many times
// over: the server lingers (reads and discards for a while) before it closes, and
// the clients end at random moments around the linger's end, so the client's end
// and the linger's timer often fall into one pass of the event loop. Under a
// sanitizer, any use of the connection after it ended shows up here.
TEST(LingerTest, EarlyAnswerThenCloseManyTimes) {
    server::ConnectionOptions options;
    options.linger_time = std::chrono::milliseconds(2);
    TestServer server(
        [](http::Request&) -> boost::asio::awaitable<http::Response> {
            // Answers at once and closes, leaving the announced body unread.
            auto r = http::plain_text(http::Status::payload_too_large, "no");
            r.close = true;
            co_return r;
        },
        2, options);
    std::string const head = "PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n";
    std::string const filler(4096, 'f');
    constexpr int clients = 8;
    constexpr int rounds = 60;   // per client
    std::atomic<int> answered{0};
    auto client = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        for (int i = 0; i < rounds; ++i) {
            int fd = connect_loopback(server.port());
            if (fd < 0) continue;
            send_all(fd, head + filler);
            // The answer, up to the server's end of sending.
            std::string got;
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) <= 0) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
                if (got.ends_with("\r\n\r\nno")) break;
            }
            if (got.starts_with("HTTP/1.1 413 ") && got.ends_with("no")) ++answered;
            // Send on for 0 to 4 ms (twice the linger), then go.
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 4000);
            while (std::chrono::steady_clock::now() < until)
                if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
            if (rng() % 2) reset_close(fd);
            else ::close(fd);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c) threads.emplace_back(client, c + 1);
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), clients * rounds);
    // Still serving.
    EXPECT_EQ(request(server.port(), "GET", "/x").status, 413u);
}

} // namespace

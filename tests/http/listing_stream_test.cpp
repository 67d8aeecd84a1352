// A PROPFIND listing on the wire: produced as it goes out, close-delimited for
// HTTP/1.0, and a client that stops reading holds up no other connection.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

using namespace testing_support;

namespace {

std::string const auth = "Authorization: Basic YWRtaW46dm9yYnU=\r\n";

std::size_t count(std::string const& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

class ListingStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "big");
        for (int i = 0; i < entries; ++i) std::ofstream(dir.path() / "big" / ("member-" + std::to_string(i) + ".txt"));
    }
    static constexpr int entries = 3000;
    TempDir dir;
    std::shared_ptr<app::AppState> state = make_state(dir.path());
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
};

TEST_F(ListingStreamTest, Http10ListingEndsWithTheConnection) {
    std::string bytes = "PROPFIND /dav/big/ HTTP/1.0\r\nDepth: 1\r\n" + auth + "\r\n";
    std::string raw = roundtrip(server->port(), bytes, false, 10000);
    auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string head = raw.substr(0, head_end + 2);
    std::string body = raw.substr(head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 207 ", 0), 0u) << head;
    // No length and no chunks: the end of the body is the end of the connection.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(count(body, "<D:response>"), static_cast<std::size_t>(entries + 1));
    EXPECT_EQ(body.rfind("</D:multistatus>\n"), body.size() - 17);
}

TEST_F(ListingStreamTest, ClientsThatStopReadingHoldUpNoOne) {
    // Twenty connections ask for the listing and read nothing, with small receive
    // buffers: their answers stop where the sockets are full.
    std::vector<int> stalled;
    std::string request = "PROPFIND /dav/big/ HTTP/1.1\r\nHost: t\r\nDepth: 1\r\n" + auth + "\r\n";
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        stalled.push_back(fd);
    }
    // Meanwhile other clients are served at once, listing included.
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto icon = testing_support::request(server->port(), "GET", "/favicon.svg").status;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(icon, 200u);
        EXPECT_LT(ms, 1000);
    }
    auto listing = parse_replies(roundtrip(server->port(), request + "GET /favicon.svg HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                           false, 10000));
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].status, 207u);
    EXPECT_EQ(count(listing[0].body, "<D:response>"), static_cast<std::size_t>(entries + 1));
    EXPECT_EQ(listing[1].status, 200u);
    for (int fd : stalled) ::close(fd);
}

} // namespace

/*
 * Runs a server over a temporary directory for each test, and gives tests raw loopback sockets and
 * a shared check of the response headers expected on replies.
 */
#pragma once
// The fixture and socket helpers shared by the server's on-the-wire tests.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace servertest {

using namespace testing_support;

inline constexpr const char* vary_value = "origin, access-control-request-method, access-control-request-headers";

class ServerTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the server is gone before the
    // state and directory it was built on.
    TempDir dir;
    std::shared_ptr<app::AppState> state = make_state(dir.path());
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(state);
    unsigned short port() const { return server->port(); }
};

inline void expect_layer_headers(Reply const& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("X-Frame-Options"), "ALLOWALL");
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors *");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_TRUE(r.header("Date").has_value());
    bool vary = false;
    // Looks through all headers, so another Vary line beside the expected one does no harm; the
    // name ignores case, the value must match exactly.
    for (auto const& [n, v] : r.headers)
        if (strcasecmp(n.c_str(), "vary") == 0 && v == vary_value) vary = true;
    EXPECT_TRUE(vary);
}

// Opens a connection and returns its descriptor.
inline int connect_to(unsigned short port) {
    int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    return fd;
}

// Does a single recv of at most 4096 bytes, so a longer reply needs further calls. An empty string
// means the peer closed or recv failed.
inline std::string read_some(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

} // namespace servertest

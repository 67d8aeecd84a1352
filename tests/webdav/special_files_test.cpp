// FIFOs, sockets and device files in the content directory, against the in-process
// server over real sockets: every request on one is answered at once, refused where
// it would read, write or touch the entry, and the server goes on serving others
// meanwhile. Listing them is fine.
#include "dav_test_support.hpp"
#include "test_server.hpp"

#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string auth = "Authorization: Basic " + util::base64_encode("admin:vorbu");

std::string proppatch_times() {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:schemas-microsoft-com:\">"
           "<D:set><D:prop><Z:Win32LastModifiedTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastModifiedTime>"
           "<Z:Win32LastAccessTime>Wed, 01 Jan 2020 00:00:00 GMT</Z:Win32LastAccessTime>"
           "</D:prop></D:set></D:propertyupdate>";
}

// content/ holds a.txt, a FIFO p, a Unix socket s and, where the process may make
// one, a character device d (the one /dev/null is).
class SpecialFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path content = dir.path() / "content";
    bool have_device = false;
    int socket_fd = -1;
    std::unique_ptr<TestServer> server;

    void SetUp() override {
        dir.write("content/a.txt", "alpha");
        ASSERT_EQ(::mkfifo((content / "p").c_str(), 0600), 0) << std::strerror(errno);
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(socket_fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = (content / "s").string();
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(socket_fd, 4), 0);
        have_device = ::mknod((content / "d").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
        server = std::make_unique<TestServer>(make_state(content));
    }

    void TearDown() override {
        // Should a request still wait in an open of the FIFO, a writer lets it go, so
        // that a failure ends the test instead of hanging it.
        int unblock = ::open((content / "p").c_str(), O_RDWR | O_NONBLOCK);
        server.reset();
        if (unblock >= 0) ::close(unblock);
        if (socket_fd >= 0) ::close(socket_fd);
    }

    std::vector<std::string> specials() const {
        std::vector<std::string> out{"p", "s"};
        if (have_device) out.push_back("d");
        return out;
    }
};

TEST_F(SpecialFilesTest, RequestsAreRefusedAtOnceWhileOthersAreServed) {
    if (!have_device) std::cout << "no device file: mknod is not allowed here\n";
    auto const port = server->port();
    struct Case {
        char const* name;
        std::string method;
        std::string target;   // {} stands for the special file's name
        std::vector<std::string> headers;
        std::string body;
        unsigned status;
        char const* in_body;   // a text the answer must hold, or nullptr
    };
    for (auto const& special : specials()) {
        std::string const href = "/dav/" + special;
        // Those that would replace the entry, were they let through, come last.
        Case const cases[] = {
            {"GET", "GET", href, {}, "", 403, nullptr},
            {"HEAD", "HEAD", href, {}, "", 403, nullptr},
            {"PROPPATCH of the Win32 times", "PROPPATCH", href, {"Content-Type: application/xml"}, proppatch_times(),
             207, "HTTP/1.1 403"},
            {"COPY from it", "COPY", href, {"Destination: /dav/copied"}, "", 403, nullptr},
            {"PATCH", "PATCH", href,
             {"Content-Type: application/x-sabredav-partialupdate", "X-Update-Range: append"}, "more", 403, nullptr},
            {"listed with its folder", "PROPFIND", "/dav/", {"Depth: 1"}, "", 207, nullptr},
            {"PROPFIND on it", "PROPFIND", href, {"Depth: 0"}, "", 207, nullptr},
            {"COPY onto it, no overwrite", "COPY", "/dav/a.txt", {"Destination: " + href, "Overwrite: F"}, "", 412,
             nullptr},
            {"COPY onto it", "COPY", "/dav/a.txt", {"Destination: " + href}, "", 403, nullptr},
            {"PUT", "PUT", href, {}, "overwrite", 403, nullptr},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(special + ": " + c.name);
            auto headers = c.headers;
            headers.push_back(auth);
            auto started = std::chrono::steady_clock::now();
            auto pending = std::async(std::launch::async, [&] { return request(port, c.method, c.target, headers, c.body); });
            // Another connection is served while the request is under way.
            auto other = request(port, "GET", "/dav/a.txt", {auth});
            EXPECT_EQ(other.status, 200u);
            EXPECT_EQ(other.body, "alpha");
            auto reply = pending.get();
            auto took = std::chrono::steady_clock::now() - started;
            EXPECT_LT(took, std::chrono::seconds(1));
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (c.in_body) {
                EXPECT_NE(reply.body.find(c.in_body), std::string::npos) << reply.body;
            }
        }
        // Each is still what it was, and nothing was copied from it.
        struct stat st {};
        ASSERT_EQ(::lstat((content / special).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        EXPECT_FALSE(fs::exists(content / "copied"));
        EXPECT_EQ(davtest::slurp(content / "a.txt"), "alpha");
    }
    // A listing shows them.
    auto list = request(port, "PROPFIND", "/dav/", {auth, "Depth: 1"});
    EXPECT_NE(list.body.find("<D:href>/dav/p</D:href>"), std::string::npos) << list.body;
    EXPECT_NE(list.body.find("<D:href>/dav/s</D:href>"), std::string::npos) << list.body;
}

// A folder holding special files is copied without them, and deleted with them.
TEST_F(SpecialFilesTest, FoldersWithSpecialFilesAreCopiedAndDeleted) {
    auto const port = server->port();
    fs::create_directory(content / "f");
    dir.write("content/f/x.txt", "x");
    ASSERT_EQ(::mkfifo((content / "f" / "q").c_str(), 0600), 0);
    auto copied = request(port, "COPY", "/dav/f/", {auth, "Destination: /dav/g/"});
    EXPECT_EQ(copied.status, 201u);
    EXPECT_EQ(davtest::slurp(content / "g" / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(fs::symlink_status(content / "g" / "q")));
    auto removed = request(port, "DELETE", "/dav/f/", {auth});
    EXPECT_EQ(removed.status, 204u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(content / "f")));
    // And one on its own goes as itself.
    EXPECT_EQ(request(port, "DELETE", "/dav/p", {auth}).status, 204u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(content / "p")));
}

} // namespace

/*
 * Exercises how settings values are derived: the content directory, the set of addresses and the
 * path of the admin socket. The directory tests touch the real file system below a fresh temporary
 * directory, and the socket tests cover both the pure choice between candidates and the version
 * that reads HOME. Small guard objects change process-wide state (working directory, HOME) and put
 * it back when they go out of scope, so these tests must not run at the same time on threads of
 * one process. Tables drive the larger tests, with the row's name attached to any failure.
 */
#include "settings/derived.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

// A fresh temporary directory, removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tarn-settings-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs a writable buffer and not a
        // literal. It returns that same buffer, whose text is copied into path before tmpl goes
        // away.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload is used because a destructor is noexcept by default: an
        // exception from the removal would end the whole test program.
        fs::remove_all(path, ec);
    }
};

// Runs the test body from another working directory, restoring it afterwards.
struct WorkingDir {
    // This initializer runs before the constructor's body, so it records the directory as it was
    // before the change.
    fs::path old = fs::current_path();
    explicit WorkingDir(fs::path const& p) { fs::current_path(p); }
    ~WorkingDir() { fs::current_path(old); }
};

TEST(ContentDir, ExistingIsCanonical) {
    TempDir t;
    fs::create_directories(t.path / "real" / "sub");
    fs::create_symlink(t.path / "real", t.path / "link");
    // Declared after the TempDir, hence destroyed first: the process leaves the directory before
    // it is removed.
    WorkingDir wd(t.path);
    // The temporary directory may itself lie behind a symbolic link, so the expected value is
    // built from its canonical form and not from t.path.
    auto const canonical = fs::canonical(t.path) / "real";
    struct Case {
        char const* name;
        fs::path input;
        fs::path expected;
    };
    // An existing directory comes back absolute, with links, "." and ".." resolved. For example
    // "link/" follows the link to real and also loses its trailing slash, which would otherwise
    // make the paths unequal.
    Case const cases[] = {
        {"relative", "./real", canonical},
        {"dot dot", "real/sub/..", canonical},
        {"through a symlink", "link/", canonical},
        {"absolute", t.path / "real" / "." / "sub", canonical / "sub"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::resolve_content_dir(c.input), c.expected);
    }
}

TEST(ContentDir, MissingIsCreatedAndKeptAsWritten) {
    TempDir t;
    WorkingDir wd(t.path);
    ::mode_t old_mask = ::umask(022);
    struct Case {
        char const* name;
        fs::path input;
    };
    Case const cases[] = {
        {"default", "./content"},
        {"nested with parents", "a/b/c"},
        {"dot dot in a missing path", "x/../y/z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // native() compares the exact text. Comparing path objects goes element by element and
        // would miss a doubled separator.
        EXPECT_EQ(settings::resolve_content_dir(c.input).native(), c.input.native());
        // The system resolves "x/../y/z" by entering x first, so this also requires that x was
        // created.
        EXPECT_TRUE(fs::is_directory(c.input));
        struct stat st{};
        ASSERT_EQ(::stat(c.input.c_str(), &st), 0);
        // With the mask fixed at 022 above, 0777 & ~022 gives 0755, whatever mask the test program
        // was started with.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    ::umask(old_mask);
}

TEST(ContentDir, UncreatableIsStillUsed) {
    TempDir t;
    {
        // A regular file in the place of the parent directory makes creation fail even for root,
        // which missing permissions would not.
        std::FILE* f = std::fopen((t.path / "file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    auto p = t.path / "file" / "sub";
    EXPECT_EQ(settings::resolve_content_dir(p), p);
}

TEST(AddressSet, DuplicatesCollapseFamiliesDiffer) {
    struct Case {
        char const* name;
        std::vector<std::string> input;
        std::vector<std::string> members;
        std::vector<std::string> non_members;
    };
    Case const cases[] = {
        {"empty", {}, {}, {"127.0.0.1"}},
        {"duplicates", {"127.0.0.1", "::1", "127.0.0.1"}, {"127.0.0.1", "::1"}, {"127.0.0.2", "::2"}},
        {"v4 and its mapped form differ", {"127.0.0.1"}, {"127.0.0.1"}, {"::ffff:127.0.0.1"}},
        {"mapped form alone", {"::ffff:10.1.2.3"}, {"::ffff:10.1.2.3"}, {"10.1.2.3"}},
        {"v6 spellings are one address", {"2001:db8::1", "2001:0db8:0:0::1"}, {"2001:db8:0::1"}, {"2001:db8::2"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<boost::asio::ip::address> in;
        for (auto const& s : c.input)
            in.push_back(make_address(s));
        auto set = settings::make_address_set(in);
        // The row's member list doubles as the expected size: the "duplicates" row puts in three
        // addresses and must end up with two.
        EXPECT_EQ(set.size(), c.members.size());
        EXPECT_EQ(set.empty(), c.members.empty());
        // Members are parsed again from their own text, so "2001:db8:0::1" is found although
        // neither input was spelled that way.
        for (auto const& m : c.members)
            EXPECT_TRUE(set.contains(make_address(m))) << m;
        for (auto const& m : c.non_members)
            EXPECT_FALSE(set.contains(make_address(m))) << m;
    }
}

TEST(SocketPath, HomeThenAccountThenTmp) {
    using O = std::optional<std::string>;
    struct Case {
        char const* name;
        O home;
        O account;
        std::string expected;
    };
    // An empty string counts as absent, for HOME and for the account alike. The rows ending in a
    // slash and the bare "/" must still give single separators, which the comparison of native
    // text below would catch.
    Case const cases[] = {
        {"HOME wins", O("/home/ann"), O("/home/acct"), "/home/ann/tarn/var/sockets/tarn_editor_admin.sock"},
        {"HOME with trailing slash", O("/home/ann/"), O(), "/home/ann/tarn/var/sockets/tarn_editor_admin.sock"},
        {"HOME empty uses account", O(""), O("/home/acct"), "/home/acct/tarn/var/sockets/tarn_editor_admin.sock"},
        {"HOME unset uses account", O(), O("/home/acct"), "/home/acct/tarn/var/sockets/tarn_editor_admin.sock"},
        {"account empty uses tmp", O(), O(""), "/tmp/tarn/var/sockets/tarn_editor_admin.sock"},
        {"nothing uses tmp", O(""), O(), "/tmp/tarn/var/sockets/tarn_editor_admin.sock"},
        {"root home", O("/"), O(), "/tarn/var/sockets/tarn_editor_admin.sock"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settings::socket_path_from(c.home, c.account).native(), c.expected);
    }
}

// Sets or unsets HOME for one test and restores it.
struct HomeEnv {
    // Empty here means HOME was not set at all, which differs from set to "". The destructor needs
    // that distinction to choose between setenv and unsetenv. The text is copied because a later
    // setenv may invalidate the pointer from getenv.
    std::optional<std::string> saved;
    HomeEnv() {
        if (char const* h = std::getenv("HOME"))
            saved = h;
    }
    ~HomeEnv() {
        if (saved)
            ::setenv("HOME", saved->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
};

TEST(SocketPath, ReadsTheEnvironment) {
    HomeEnv guard;
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(settings::socket_path().native(), "/some/where/tarn/var/sockets/tarn_editor_admin.sock");

    auto account = settings::account_home_directory();
    ASSERT_TRUE(account.has_value());  // the test account has an entry
    // The expected path comes from the pure function with no HOME, so the test does not depend on
    // which account runs it. An empty and an unset HOME must both lead to it.
    auto const expected = settings::socket_path_from(std::nullopt, account);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(settings::socket_path(), expected);
    ::unsetenv("HOME");
    EXPECT_EQ(settings::socket_path(), expected);
}

} // namespace

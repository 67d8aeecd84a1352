// COPY and MOVE onto an existing destination over the local file system: a copy
// that fails (a full disk, a source that cannot be read, a swap refused) answers
// the failure and leaves the destination exactly as it was, with no temporary
// entry behind; one that succeeds replaces it whole.
#include "dav_test_support.hpp"
#include "webdav/faulty_storage.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <span>

using namespace davtest;
namespace fs = std::filesystem;

namespace {

// Every entry beneath dir, hidden ones included: its path and content ("<dir>" for
// a directory).
std::map<std::string, std::string> snapshot(fs::path const& dir) {
    std::map<std::string, std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : slurp(e.path());
    }
    return out;
}

// A tmpfs of 1 MiB mounted at where; false where the process may not mount.
bool mount_small_tmpfs(fs::path const& where) {
    return own_mount_namespace() && ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") == 0;
}

std::string const host = "localhost:8080";

Call copy_or_move(char const* method, std::string const& from, std::string const& to) {
    return {method, "/dav/" + from, {{"Host", host}, {"Destination", "/dav/" + to}}};
}

struct FailCase {
    char const* name;
    char const* method;
    char const* from;
    char const* to;
};

// root holds keep.txt and keepdir/ (the destinations), big.bin (600 KiB) and
// srcdir/ (a hard link to big.bin and a small file): a copy of either needs more
// room than a 1 MiB file system has left.
class OverwriteTest : public ::testing::Test {
protected:
    fs::path base;
    fs::path root;
    bool mounted = false;

    void SetUp() override {
        char tmpl[] = "/tmp/davover-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "root";
        fs::create_directories(root);
    }
    void TearDown() override {
        if (mounted) ::umount2(root.c_str(), MNT_DETACH);
        fs::remove_all(base);
    }

    void fill() {
        spit(root / "keep.txt", "the old content, kept");
        fs::create_directories(root / "keepdir" / "inner");
        spit(root / "keepdir" / "a.txt", "old a");
        spit(root / "keepdir" / "inner" / "b.txt", "old b");
        spit(root / "big.bin", std::string(600 * 1024, 'z'));
        fs::create_directories(root / "srcdir");
        fs::create_hard_link(root / "big.bin", root / "srcdir" / "big.bin");
        spit(root / "srcdir" / "small.txt", "small");
    }

    std::shared_ptr<webdav::Storage> local() {
        auto s = webdav::make_local_storage(root.string());
        EXPECT_TRUE(s);
        return *s;
    }

    // Each case fails with status and leaves every entry beneath the root as it was.
    void expect_failed_unchanged(webdav::Engine const& engine, std::span<FailCase const> cases, unsigned status) {
        auto const before = snapshot(root);
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(engine, copy_or_move(c.method, c.from, c.to)).status, status);
            EXPECT_EQ(snapshot(root), before);
        }
    }
};


FailCase const onto_existing[] = {
    {"file onto a file", "COPY", "big.bin", "keep.txt"},
    {"file onto a folder", "COPY", "big.bin", "keepdir/"},
    {"folder onto a file", "COPY", "srcdir/", "keep.txt"},
    {"folder onto a folder", "COPY", "srcdir/", "keepdir/"},
};

TEST_F(OverwriteTest, FullDiskKeepsTheDestination) {
    if (::geteuid() != 0 || !(mounted = mount_small_tmpfs(root)))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a mount namespace of its own)";
    fill();
    auto engine = make_engine(local());
    expect_failed_unchanged(engine, onto_existing, 507);
    // With room again, the same copies replace their destinations whole.
    fs::remove(root / "big.bin");
    fs::remove(root / "srcdir" / "big.bin");
    auto const small = copy_or_move("COPY", "srcdir/", "keepdir/");
    EXPECT_EQ(run(engine, small).status, 204u);
    EXPECT_EQ(snapshot(root / "keepdir"), (std::map<std::string, std::string>{{"small.txt", "small"}}));
    EXPECT_EQ(run(engine, copy_or_move("COPY", "srcdir/small.txt", "keep.txt")).status, 204u);
    EXPECT_EQ(slurp(root / "keep.txt"), "small");
    // keep.txt, keepdir, srcdir: no temporary entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 3);
}

TEST_F(OverwriteTest, UnreadableSourceKeepsTheDestination) {
    fill();
    auto faulty = std::make_shared<webdav::FaultyStorage>(local());
    faulty->fail_reads_after(1000, make_error_code(webdav::StorageError::permission_denied));
    expect_failed_unchanged(make_engine(faulty), onto_existing, 403);
}

// The last step of an overwrite, the swap, refused: source and destination stay.
TEST_F(OverwriteTest, RefusedSwapKeepsBoth) {
    fill();
    auto faulty = std::make_shared<webdav::FaultyStorage>(local());
    faulty->fail(webdav::FaultyStorage::Op::exchange, make_error_code(webdav::StorageError::io_error));
    FailCase const cases[] = {
        {"move a folder onto a folder", "MOVE", "srcdir/", "keepdir/"},
        {"move a file onto a folder", "MOVE", "srcdir/small.txt", "keepdir/"},
        {"move a file onto a file", "MOVE", "srcdir/small.txt", "keep.txt"},
        {"copy a folder onto a file", "COPY", "srcdir/", "keep.txt"},
    };
    expect_failed_unchanged(make_engine(faulty), cases, 502);
}

TEST_F(OverwriteTest, MoveReplacesTheDestinationWhole) {
    fill();
    auto engine = make_engine(local());
    EXPECT_EQ(run(engine, copy_or_move("MOVE", "srcdir/", "keepdir/")).status, 204u);
    EXPECT_FALSE(fs::exists(root / "srcdir"));
    EXPECT_EQ(snapshot(root / "keepdir"),
              (std::map<std::string, std::string>{{"big.bin", std::string(600 * 1024, 'z')}, {"small.txt", "small"}}));
    EXPECT_EQ(run(engine, copy_or_move("MOVE", "keepdir/small.txt", "keep.txt")).status, 204u);
    EXPECT_EQ(slurp(root / "keep.txt"), "small");
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "keep.txt", "keepdir"}));
}

// A MOVE onto another file system (a tmpfs mounted inside the share) is a copy,
// then the removal of the source; one that does not fit leaves both sides as
// they were.
TEST_F(OverwriteTest, MoveAcrossFileSystems) {
    fs::create_directories(root / "mnt");
    if (::geteuid() != 0 || !mount_small_tmpfs(root / "mnt"))
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a mount namespace of its own)";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root / "mnt"};
    spit(root / "file.txt", "file");
    fs::create_directories(root / "dir" / "a");
    spit(root / "dir" / "a" / "b.txt", "b");
    fs::create_directories(root / "dir2");
    spit(root / "dir2" / "c.txt", "c");
    fs::create_directories(root / "mnt" / "existing");
    spit(root / "mnt" / "existing" / "old.txt", "old");
    fs::create_directories(root / "huge");
    spit(root / "huge" / "1.bin", std::string(600 * 1024, '1'));
    spit(root / "huge" / "2.bin", std::string(600 * 1024, '2'));
    auto engine = make_engine(local());

    EXPECT_EQ(run(engine, copy_or_move("MOVE", "file.txt", "mnt/file.txt")).status, 201u);
    EXPECT_FALSE(fs::exists(root / "file.txt"));
    EXPECT_EQ(slurp(root / "mnt" / "file.txt"), "file");
    EXPECT_EQ(run(engine, copy_or_move("MOVE", "dir/", "mnt/dir/")).status, 201u);
    EXPECT_FALSE(fs::exists(root / "dir"));
    EXPECT_EQ(snapshot(root / "mnt" / "dir"), (std::map<std::string, std::string>{{"a", "<dir>"}, {"a/b.txt", "b"}}));
    EXPECT_EQ(run(engine, copy_or_move("MOVE", "dir2/", "mnt/existing/")).status, 204u);
    EXPECT_FALSE(fs::exists(root / "dir2"));
    EXPECT_EQ(snapshot(root / "mnt" / "existing"), (std::map<std::string, std::string>{{"c.txt", "c"}}));

    FailCase const too_large[] = {
        {"a folder too large for the other side", "MOVE", "huge/", "mnt/huge/"},
        {"the same onto a folder there", "MOVE", "huge/", "mnt/existing/"},
    };
    expect_failed_unchanged(engine, too_large, 507);

    // A folder holding a link or a FIFO cannot be carried over by a copy, and the
    // removal of the source would lose them: the MOVE is refused and both sides
    // stay as they were.
    for (char const* kind : {"link", "fifo"}) {
        SCOPED_TRACE(kind);
        fs::path dir = root / (std::string("with-") + kind);
        fs::create_directories(dir);
        spit(dir / "plain.txt", "plain");
        if (std::string(kind) == "link") fs::create_symlink("plain.txt", dir / "special");
        else ASSERT_EQ(::mkfifo((dir / "special").c_str(), 0600), 0);
        std::string from = dir.filename().string() + "/";
        EXPECT_EQ(run(engine, copy_or_move("MOVE", from, "mnt/" + from)).status, 501u);
        EXPECT_EQ(slurp(dir / "plain.txt"), "plain");
        EXPECT_TRUE(fs::is_symlink(dir / "special") || fs::is_fifo(dir / "special"));
        EXPECT_FALSE(fs::exists(root / "mnt" / dir.filename()));
    }
}

} // namespace

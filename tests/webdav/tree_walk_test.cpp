// Recursive DELETE and COPY over the local file system never follow a link: not
// one swapped in for a subfolder while the walk runs, not one that leads back
// into the tree being copied. Upload temporaries are the storage's own: no
// request reaches one, and a DELETE of their folder takes them with it.
#include "dav_test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

using namespace davtest;
namespace fs = std::filesystem;

namespace {

std::size_t count_files(fs::path const& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) ++n;
    return n;
}

// stem and then i: "f12". Strings here are built by appending: GCC 12 takes
// "f" + std::to_string(i) for an overlapping copy (-Wrestrict, PR 105329).
std::string numbered(std::string stem, int i) {
    stem += std::to_string(i);
    return stem;
}

std::string const host = "localhost:8080";

class TreeWalkTest : public ::testing::Test {
protected:
    fs::path base;
    fs::path root;
    std::shared_ptr<webdav::Storage> storage;

    void SetUp() override {
        char tmpl[] = "/tmp/davwalk-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "root";
        fs::create_directories(root);
        auto s = webdav::make_local_storage(root.string());
        ASSERT_TRUE(s);
        storage = *s;
    }
    void TearDown() override { fs::remove_all(base); }
};

// A local user swaps tree/sub for a link to the sibling folder, over and over,
// while a DELETE of tree/ runs: the sibling keeps every file.
TEST_F(TreeWalkTest, DeleteNeverFollowsALinkSwappedIn) {
    constexpr int rounds = 20;
    constexpr int files = 200;
    fs::create_directories(root / "sibling");
    for (int i = 0; i < files; ++i) spit(root / "sibling" / numbered("f", i), "keep");
    auto engine = make_engine(storage);
    int swaps = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::create_directories(root / "tree" / "sub");
        for (int i = 0; i < files; ++i) {
            spit(root / "tree" / "sub" / numbered("f", i), "go");
            spit(root / "tree" / numbered("t", i), "go");
        }
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            fs::path const sub = root / "tree" / "sub", aside = root / "aside";
            while (!stop) {
                if (::rename(sub.c_str(), aside.c_str()) != 0) continue;
                if (::symlink("../sibling", sub.c_str()) == 0) ++swaps;
                std::this_thread::yield();
                ::unlink(sub.c_str());
                ::rename(aside.c_str(), sub.c_str());
            }
        });
        auto a = run(engine, {"DELETE", "/dav/tree/"});
        stop = true;
        swapper.join();
        EXPECT_EQ(count_files(root / "sibling"), static_cast<std::size_t>(files)) << "DELETE answered " << a.status;
        fs::remove_all(root / "tree");
        fs::remove_all(root / "aside");
    }
    std::cout << swaps << " swaps over " << rounds << " rounds\n";
}

// The same swaps while a COPY of tree/ runs: the copy never holds a file of the
// sibling.
TEST_F(TreeWalkTest, CopyNeverFollowsALinkSwappedIn) {
    constexpr int rounds = 20;
    constexpr int files = 200;
    fs::create_directories(root / "sibling");
    for (int i = 0; i < files; ++i) spit(root / "sibling" / numbered("sib", i), "sibling");
    fs::create_directories(root / "tree" / "sub");
    for (int i = 0; i < files; ++i) spit(root / "tree" / "sub" / numbered("f", i), "tree");
    auto engine = make_engine(storage);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            fs::path const sub = root / "tree" / "sub", aside = root / "aside";
            while (!stop) {
                if (::rename(sub.c_str(), aside.c_str()) != 0) continue;
                ::symlink("../sibling", sub.c_str());
                std::this_thread::yield();
                ::unlink(sub.c_str());
                ::rename(aside.c_str(), sub.c_str());
            }
        });
        auto a = run(engine, {"COPY", "/dav/tree/", {{"Host", host}, {"Destination", "/dav/copy/"}}});
        stop = true;
        swapper.join();
        EXPECT_EQ(a.status, 201u);
        std::size_t foreign = 0;
        for (auto const& e : fs::recursive_directory_iterator(root / "copy"))
            foreign += e.path().filename().string().starts_with("sib");
        EXPECT_EQ(foreign, 0u);
        EXPECT_EQ(count_files(root / "sibling"), static_cast<std::size_t>(files));
        fs::remove_all(root / "copy");
    }
}

// A tree 300 levels deep, each level with a file and a side folder taken after
// the deep one: copied and deleted whole with only 64 descriptors to spare.
TEST_F(TreeWalkTest, DeepTreesNeedFewDescriptors) {
    constexpr int depth = 300;
    fs::path p = root / "deep";
    for (int i = 0; i < depth; ++i) {
        fs::create_directories(p / "e");
        spit(p / "f.txt", std::to_string(i));
        spit(p / "e" / "g.txt", "side " + std::to_string(i));
        p /= "d";
    }
    auto listing = [](fs::path const& dir) {
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(dir)) {
            std::string line = fs::relative(e.path(), dir).string();
            if (e.is_directory()) {
                line += '/';
            } else {
                line += '=';
                line += slurp(e.path());
            }
            out.push_back(std::move(line));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto const before = listing(root / "deep");
    auto engine = make_engine(storage);
    std::size_t open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    struct rlimit tight = old_limit;
    tight.rlim_cur = open_now + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto copied = run(engine, {"COPY", "/dav/deep/", {{"Host", host}, {"Destination", "/dav/copy/"}}});
    auto removed = run(engine, {"DELETE", "/dav/deep/"});
    ::setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(copied.status, 201u) << copied.body.substr(0, 500);
    auto const after = listing(root / "copy");
    EXPECT_TRUE(after == before) << after.size() << " entries copied of " << before.size();
    EXPECT_EQ(removed.status, 204u) << removed.body.substr(0, 500);
    EXPECT_FALSE(fs::exists(root / "deep"));
}

// A folder bind-mounted below itself (an administrator's doing): COPY and DELETE
// stop at the loop (508 for it) instead of walking it without end.
TEST_F(TreeWalkTest, BindMountLoopsEndTheWalk) {
    fs::create_directories(root / "a" / "m");
    spit(root / "a" / "x.txt", "x");
    if (::geteuid() != 0 || !own_mount_namespace() ||
        ::mount((root / "a").c_str(), (root / "a" / "m").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here (needs root and a mount namespace of its own)";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{root / "a" / "m"};
    // A storage opened after the mount, in the namespace that has it.
    auto fresh = webdav::make_local_storage(root.string());
    ASSERT_TRUE(fresh);
    auto engine = make_engine(*fresh);
    auto copied = run(engine, {"COPY", "/dav/a/", {{"Host", host}, {"Destination", "/dav/c/"}}});
    EXPECT_EQ(copied.status, 207u);
    EXPECT_NE(copied.body.find("<D:href>/dav/c/m/</D:href>"), std::string::npos) << copied.body;
    EXPECT_NE(copied.body.find("HTTP/1.1 508"), std::string::npos) << copied.body;
    EXPECT_EQ(slurp(root / "c" / "x.txt"), "x");
    auto removed = run(engine, {"DELETE", "/dav/a/"});
    EXPECT_EQ(removed.status, 207u);
    EXPECT_NE(removed.body.find("<D:href>/dav/a/m/</D:href>"), std::string::npos) << removed.body;
    EXPECT_NE(removed.body.find("HTTP/1.1 508"), std::string::npos) << removed.body;
}

TEST_F(TreeWalkTest, DeleteRemovesALinkAsALink) {
    fs::create_directories(root / "target");
    spit(root / "target" / "x.txt", "x");
    fs::create_directory_symlink("target", root / "link");
    fs::create_directories(root / "folder");
    fs::create_directory_symlink("../target", root / "folder" / "inner");
    auto engine = make_engine(storage);
    EXPECT_EQ(run(engine, {"DELETE", "/dav/link"}).status, 204u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_EQ(run(engine, {"DELETE", "/dav/folder/"}).status, 204u);
    EXPECT_FALSE(fs::exists(root / "folder"));
    EXPECT_EQ(count_files(root / "target"), 1u);
}

// A large folder's members are copied, and removed, by several threads at once,
// whenever the tasks spread run: at once on a pool, never, or only after the walk
// returned. Every way, the copy has every file with its bytes and no link, the
// removal takes the tree whole (links as links), nothing a link leads to is
// touched, and a task that runs late finds no work left.
TEST_F(TreeWalkTest, SpreadWalksTakeTheWholeTreeWheneverTheirTasksRun) {
    boost::asio::thread_pool pool(3);
    std::vector<std::function<void()>> late;
    struct Case {
        char const* name;
        webdav::Spread spread;
    };
    Case const cases[] = {
        {"on a pool", [&pool](std::function<void()> t) { boost::asio::post(pool, std::move(t)); }},
        {"never run", [](std::function<void()>) {}},
        {"run after the walk", [&late](std::function<void()> t) { late.push_back(std::move(t)); }},
    };
    fs::create_directories(root / "kept");
    spit(root / "kept" / "x.txt", "x");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const tree = root / "tree";
        for (int d = 0; d < 3; ++d) {
            fs::path const dir = tree / numbered("d", d);
            fs::create_directories(dir / "sub");
            for (int i = 0; i < 700; ++i) spit(dir / numbered("f", i), "data");
            spit(dir / "sub" / "inner.txt", "i");
            fs::create_directory_symlink(root / "kept", dir / "link");
        }
        for (int i = 0; i < 300; ++i) spit(tree / numbered("top", i), numbered("t", i));
        auto copied = storage->copy_tree("tree", "copy", true, webdav::Uncopyable::leave_out, c.spread);
        EXPECT_TRUE(copied.empty()) << copied.size() << " failures, first " << copied.front().path;
        for (auto& t : late) t();
        late.clear();
        EXPECT_EQ(count_files(root / "copy"), 2403u);
        EXPECT_EQ(slurp(root / "copy" / "top299"), "t299");
        EXPECT_EQ(slurp(root / "copy" / "d2" / "f699"), "data");
        EXPECT_EQ(slurp(root / "copy" / "d1" / "sub" / "inner.txt"), "i");
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "copy" / "d0" / "link")));
        fs::remove_all(root / "copy");
        auto failures = storage->remove_tree("tree", c.spread);
        EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first " << failures.front().path;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        for (auto& t : late) t();
        late.clear();
        EXPECT_EQ(count_files(root / "kept"), 1u);
    }
    pool.join();
}

// A folder copied into itself through a link: refused (or, for a link inside the
// tree, the link left out), never an ever deeper chain.
TEST_F(TreeWalkTest, CopyIntoItselfThroughALinkMakesNoChain) {
    fs::create_directories(root / "a" / "b");
    spit(root / "a" / "b" / "x.txt", "x");
    fs::create_directory_symlink("a", root / "to_a");
    fs::create_directory_symlink("..", root / "a" / "b" / "up");
    auto engine = make_engine(storage);
    auto depth_below = [](fs::path const& dir) {
        int deepest = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            deepest = std::max(deepest, it.depth() + 1);
        return deepest;
    };
    struct Case {
        char const* name;
        std::string from, to;
        unsigned status;
    };
    Case const cases[] = {
        {"into itself through a link to it", "/dav/a/", "/dav/to_a/copy/", 403},
        {"into a member through a link to it", "/dav/a/", "/dav/to_a/b/copy/", 403},
        {"a folder holding a link to its parent", "/dav/a/", "/dav/c/", 201},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = run(engine, {"COPY", c.from, {{"Host", host}, {"Destination", c.to}}});
        EXPECT_EQ(a.status, c.status);
        EXPECT_LE(depth_below(root / "a"), 3);   // a/b/x.txt, a/b/up
    }
    EXPECT_EQ(count_files(root / "c"), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "c" / "b" / "up")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a" / "copy")));
}

TEST_F(TreeWalkTest, TemporaryNamesAreNeverAddressed) {
    std::string const temp = std::string(webdav::temp_prefix) + "abc";
    fs::create_directories(root / "d");
    spit(root / "d" / temp, "left by a killed process");
    spit(root / "plain.txt", "plain");
    auto engine = make_engine(storage);
    struct Case {
        char const* name;
        Call call;
    };
    Case const cases[] = {
        {"GET", {"GET", "/dav/d/" + temp}},
        {"PUT", {"PUT", "/dav/" + temp, {}, "x"}},
        {"PUT below", {"PUT", "/dav/" + temp + "/x.txt", {}, "x"}},
        {"MKCOL", {"MKCOL", "/dav/" + temp}},
        {"PROPFIND", {"PROPFIND", "/dav/d/" + temp, {{"Depth", "0"}}}},
        {"DELETE", {"DELETE", "/dav/d/" + temp}},
        {"COPY from", {"COPY", "/dav/d/" + temp, {{"Host", host}, {"Destination", "/dav/got.txt"}}}},
        {"COPY to", {"COPY", "/dav/plain.txt", {{"Host", host}, {"Destination", "/dav/" + temp}}}},
        {"MOVE to", {"MOVE", "/dav/plain.txt", {{"Host", host}, {"Destination", "/dav/d/" + temp}}}},
        {"encoded", {"GET", "/dav/d/%2Etarn-upload-abc"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(engine, c.call).status, 403u);
    }
    EXPECT_FALSE(fs::exists(root / temp));
    EXPECT_FALSE(fs::exists(root / "got.txt"));
    EXPECT_TRUE(fs::exists(root / "plain.txt"));
    // The folder that holds one is listed without it, and deleted with it.
    auto list = run(engine, {"PROPFIND", "/dav/d/", {{"Depth", "1"}}});
    EXPECT_EQ(list.status, 207u);
    EXPECT_EQ(list.body.find(std::string(webdav::temp_prefix)), std::string::npos);
    EXPECT_EQ(run(engine, {"DELETE", "/dav/d/"}).status, 204u);
    EXPECT_FALSE(fs::exists(root / "d"));
}

// While an overwriting upload is under way, the folder holds no entry for it.
TEST_F(TreeWalkTest, AnUploadUnderWayHasNoName) {
    spit(root / "doc.txt", "old");
    auto w = storage->open_write("doc.txt");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(std::span<char const>("new content", 11)));
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
    auto done = (*w)->commit();
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->created);
    names.clear();
    for (auto const& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(slurp(root / "doc.txt"), "new content");
}

} // namespace

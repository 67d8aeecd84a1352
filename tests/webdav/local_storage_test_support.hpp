#pragma once
// The local storage tests' fixture: a content directory with links that lead
// outside it and one that stays inside, and helpers that look at the raw files.
#include "dav_test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace localstoragetest {

using namespace davtest;
namespace fs = std::filesystem;

inline unsigned mode_of(fs::path const& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

inline std::uint64_t inode_of(fs::path const& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
}

// Every name in a directory, temporary files included.
inline std::vector<std::string> raw_names(fs::path const& dir) {
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class LocalStorageTest : public ::testing::Test {
protected:
    fs::path base;
    fs::path root;
    fs::path outside;
    std::shared_ptr<webdav::Storage> storage;

    void SetUp() override {
        char tmpl[] = "/tmp/davcore-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        root = base / "root";
        outside = base / "outside";
        fs::create_directories(root / "sub");
        fs::create_directories(outside);
        spit(outside / "secret.txt", "secret");
        spit(root / "sub" / "inner.txt", "inner");
        // Links that lead outside, and one that stays inside.
        fs::create_directory_symlink("../outside", root / "out");
        fs::create_symlink("../outside/secret.txt", root / "outfile");
        fs::create_symlink("/etc/passwd", root / "abs");
        fs::create_directory_symlink("sub", root / "inlink");
        auto s = webdav::make_local_storage(root.string());
        ASSERT_TRUE(s);
        storage = *s;
    }
    void TearDown() override { fs::remove_all(base); }

    Answer call(webdav::Engine const& e, Call const& c) { return run(e, c); }
};

} // namespace localstoragetest

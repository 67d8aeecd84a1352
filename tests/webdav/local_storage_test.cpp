// The engine over the local file system: permission bits, copies, atomic
// replacement, storage faults, and nothing reachable outside the content directory.
#include "dav_test_support.hpp"
#include "local_storage_test_support.hpp"
#include "webdav/faulty_storage.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <fstream>
#include <sstream>

using namespace davtest;
using namespace localstoragetest;

namespace {

// Sends requests through the engine to a real directory and then looks at the raw files, so that
// an answer and its effect on disk are checked apart. The fixture gives each test a fresh root
// holding one folder and four links, with a secret file beside the root. Failures come from a body
// that ends early or from a wrapper around the storage, and each failed write must leave the old
// content and no extra name. The umask belongs to the whole process, so it is changed only while a
// storage is made and put back before anything can return early.
TEST_F(LocalStorageTest, NewEntriesGetOwnerOnlyBits) {
    auto old_mask = ::umask(022);
    auto s = webdav::make_local_storage(root.string());
    ::umask(old_mask);
    ASSERT_TRUE(s);
    auto engine = make_engine(*s);
    EXPECT_EQ(run(engine, {"PUT", "/dav/new.txt", {}, "x"}).status, 201u);
    // The mask 022 would let others read new entries, so these bits show that the storage itself
    // asks for owner-only access.
    EXPECT_EQ(mode_of(root / "new.txt"), 0600u);
    EXPECT_EQ(run(engine, {"MKCOL", "/dav/newdir"}).status, 201u);
    EXPECT_EQ(mode_of(root / "newdir"), 0700u);
    // A replaced file keeps the bits it had.
    ::chmod((root / "new.txt").c_str(), 0640);
    EXPECT_EQ(run(engine, {"PUT", "/dav/new.txt", {}, "yy"}).status, 204u);
    EXPECT_EQ(mode_of(root / "new.txt"), 0640u);
    EXPECT_EQ(slurp(root / "new.txt"), "yy");
}

// A copy has its source's bytes and permission bits, whatever the creation mask
// would have given a new file: a folder's members, a file to a new name, and a
// file over an existing one (which takes the source's bits, not its own).
TEST_F(LocalStorageTest, CopiesKeepBytesAndBits) {
    struct Case {
        char const* name;
        unsigned mode;
        std::size_t size;
    };
    // The sizes include an empty file, a single byte and one of 300 KiB. The 02750 row has a bit
    // above the usual nine, which a copy must carry over too.
    Case const cases[] = {
        {"owner only", 0600, 100},
        {"world readable", 0644, 4096},
        {"executable", 0755, 1},
        {"group readable", 0640, 0},
        {"read-only", 0444, 300 * 1024},
        {"set-group-id", 02750, 10},
    };
    for (mode_t const mask : {mode_t{022}, mode_t{077}}) {
        mode_t const old_mask = ::umask(mask);
        auto s = webdav::make_local_storage(root.string());
        ::umask(old_mask);
        ASSERT_TRUE(s);
        auto engine = make_engine(*s);
        // The second pass needs both folders gone: with dst still there the COPY would replace it
        // and not answer 201, and the read-only source could not simply be written again.
        fs::remove_all(root / "src");
        fs::remove_all(root / "dst");
        fs::create_directory(root / "src");
        std::map<std::string, std::string> bytes;
        for (auto const& c : cases) {
            std::string content(c.size, '\0');
            // The mode shifts the letters, so sources of different modes can differ from the first
            // byte. Since 13 is half of 26, each file alternates two letters: mode 0600 is 384,
            // and 384 % 26 is 20, which gives u, h, u, h.
            for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + (i * 13 + c.mode) % 26);
            spit(root / "src" / c.name, content);
            ASSERT_EQ(::chmod((root / "src" / c.name).c_str(), c.mode), 0);
            bytes[c.name] = content;
        }
        ASSERT_EQ(run(engine, {"COPY", "/dav/src/", {{"Destination", "/dav/dst/"}}}).status, 201u);
        // Longer than the sources of 0, 1 and 10 bytes, so any old tail left after a copy would
        // show.
        spit(root / "over.txt", "an older, longer content than some sources have");
        ::chmod((root / "over.txt").c_str(), 0666);
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mask == 022 ? ", mask 022" : ", mask 077"));
            fs::path const member = root / "dst" / c.name;
            EXPECT_EQ(mode_of(member), c.mode);
            // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300 KiB of
            // content.
            EXPECT_TRUE(slurp(member) == bytes[c.name]) << "content differs";
            std::string const from = std::string("/dav/src/") + c.name;
            // The name has to be free again for each row, because the next line expects 201 for a
            // new file, not 204.
            fs::remove(root / "one.txt");
            ASSERT_EQ(run(engine, {"COPY", from, {{"Destination", "/dav/one.txt"}}}).status, 201u);
            EXPECT_EQ(mode_of(root / "one.txt"), c.mode);
            EXPECT_TRUE(slurp(root / "one.txt") == bytes[c.name]) << "content differs";
            ASSERT_EQ(run(engine, {"COPY", from, {{"Destination", "/dav/over.txt"}}}).status, 204u);
            EXPECT_EQ(mode_of(root / "over.txt"), c.mode);
            // The copy has just given this file its source's bits. After the 0444 row it would
            // have no write bit and the next COPY onto it would be refused, so the bits are opened
            // again before the next row.
            EXPECT_TRUE(slurp(root / "over.txt") == bytes[c.name]) << "content differs";
            ::chmod((root / "over.txt").c_str(), 0666);
        }
        fs::remove(root / "one.txt");
        fs::remove(root / "over.txt");
    }
}

TEST_F(LocalStorageTest, CutUploadKeepsOldContent) {
    spit(root / "doc.txt", "old content");
    auto engine = make_engine(storage);
    // The body holds 300 KiB against a figure of 1 MiB, so a good deal of new content arrives
    // before the upload breaks off.
    CutBodyReader cut(std::string(300 * 1024, 'n'), 1024 * 1024);
    auto a = run(engine, {"PUT", "/dav/doc.txt"}, &cut);
    EXPECT_GE(a.status, 400u);
    EXPECT_TRUE(a.close);
    EXPECT_EQ(slurp(root / "doc.txt"), "old content");
    // Five names come from the fixture and one is the document. A temporary file left by the
    // broken upload would be a seventh.
    EXPECT_EQ(raw_names(root), (std::vector<std::string>{"abs", "doc.txt", "inlink", "out", "outfile", "sub"}));
    // A short body (the client announced more) is refused the same way.
    auto s = run(engine, {"PUT", "/dav/doc.txt", {{"X-Expected-Entity-Length", "100"}}, "short", false});
    EXPECT_EQ(s.status, 400u);
    EXPECT_TRUE(s.close);
    EXPECT_EQ(slurp(root / "doc.txt"), "old content");
    EXPECT_EQ(raw_names(root).size(), 6u);
}

TEST_F(LocalStorageTest, StorageFullKeepsOldContent) {
    spit(root / "doc.txt", "old content");
    auto faulty = std::make_shared<webdav::FaultyStorage>(storage);
    // The limit is far below the 25 bytes sent, so the write fails midway and the new content is
    // never put in place.
    faulty->fail_writes_after(4, make_error_code(webdav::StorageError::no_space));
    auto engine = make_engine(faulty);
    auto a = run(engine, {"PUT", "/dav/doc.txt", {}, "a much longer new content"});
    EXPECT_EQ(a.status, 507u);
    EXPECT_TRUE(a.close);
    EXPECT_EQ(slurp(root / "doc.txt"), "old content");
    EXPECT_EQ(raw_names(root).size(), 6u);
}

TEST_F(LocalStorageTest, ReadFailureCutsTheStream) {
    spit(root / "big.bin", std::string(100000, 'b'));
    auto faulty = std::make_shared<webdav::FaultyStorage>(storage);
    faulty->fail_reads_after(50000, make_error_code(webdav::StorageError::io_error));
    auto engine = make_engine(faulty);
    auto a = run(engine, {"GET", "/dav/big.bin"});
    // Status and length are settled before the content is read, so they still promise the whole
    // file. Only the broken stream and the short body tell of the failure.
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.header("Content-Length"), "100000");
    EXPECT_TRUE(a.stream_failed);
    EXPECT_LT(a.body.size(), 100000u);
}

TEST_F(LocalStorageTest, NothingOutsideTheRoot) {
    auto engine = make_engine(storage);
    std::string const host = "localhost:8080";
    struct Case {
        char const* name;
        Call call;
    };
    // The rows reach outside in three ways: through a link, through dot segments (plain or
    // percent-encoded), and through a Destination header. The sources and targets outside really
    // exist where needed, so a refusal is not just a missing file.
    Case const cases[] = {
        {"GET through a directory link", {"GET", "/dav/out/secret.txt"}},
        {"GET a file link", {"GET", "/dav/outfile"}},
        {"GET an absolute link", {"GET", "/dav/abs"}},
        {"GET dotdot", {"GET", "/dav/../outside/secret.txt"}},
        {"GET encoded dotdot", {"GET", "/dav/%2e%2e/outside/secret.txt"}},
        {"GET encoded slash", {"GET", "/dav/..%2Foutside%2Fsecret.txt"}},
        {"GET encoded NUL", {"GET", "/dav/outfile%00.txt"}},
        {"PUT through a link", {"PUT", "/dav/out/secret.txt", {}, "pwned"}},
        {"PUT a new file through a link", {"PUT", "/dav/out/new.txt", {}, "pwned"}},
        {"PATCH a file link",
         {"PATCH", "/dav/outfile", {{"Content-Type", "application/x-sabredav-partialupdate"}, {"X-Update-Range", "append"}}, "pwned"}},
        {"MKCOL through a link", {"MKCOL", "/dav/out/newdir"}},
        {"DELETE through a link", {"DELETE", "/dav/out/secret.txt"}},
        {"COPY from a link", {"COPY", "/dav/outfile", {{"Host", host}, {"Destination", "/dav/stolen.txt"}}}},
        {"COPY into a link", {"COPY", "/dav/sub/inner.txt", {{"Host", host}, {"Destination", "/dav/out/secret.txt"}}}},
        {"MOVE into a link", {"MOVE", "/dav/sub/inner.txt", {{"Host", host}, {"Destination", "/dav/out/moved.txt"}}}},
        {"MOVE from a link", {"MOVE", "/dav/out/secret.txt", {{"Host", host}, {"Destination", "/dav/taken.txt"}}}},
        {"COPY to dotdot", {"COPY", "/dav/sub/inner.txt", {{"Host", host}, {"Destination", "/dav/../outside/x"}}}},
        {"COPY to encoded dotdot", {"COPY", "/dav/sub/inner.txt", {{"Host", host}, {"Destination", "http://localhost:8080/dav/%2e%2e/outside/x"}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = run(engine, c.call);
        EXPECT_GE(a.status, 400u);
        // This also forbids an error body that repeats the requested path, since several of the
        // paths contain the word.
        EXPECT_EQ(a.body.find("secret"), std::string::npos);
        // Checked after each row, so a file or folder created outside is blamed on the request
        // that made it.
        EXPECT_EQ(raw_names(outside), std::vector<std::string>{"secret.txt"});
        EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
    }
    // A refused COPY or MOVE must not leave its destination behind either.
    EXPECT_FALSE(fs::exists(root / "stolen.txt"));
    EXPECT_FALSE(fs::exists(root / "taken.txt"));
    // This file was the source of a refused MOVE, which must not have removed it.
    EXPECT_EQ(slurp(root / "sub" / "inner.txt"), "inner");
    // A link that stays inside the root is followed.
    EXPECT_EQ(run(engine, {"GET", "/dav/inlink/inner.txt"}).body, "inner");
}

} // namespace

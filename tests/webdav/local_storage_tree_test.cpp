// The engine over the local file system, on the tree it serves: listings,
// encoded names, partial deletes, large downloads, writes racing with what
// appears meanwhile, times, and read-only files.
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

// Checks the storage, directly or through the engine, against the tree on disk: what a listing
// shows, how names are decoded, and what deletes, downloads and writes leave behind. Most tests
// set up files with plain file system calls, act once through the storage, and read the result
// back with plain calls, so a mistake in the storage cannot hide itself. Writes take two steps,
// open and commit, and the race test changes the target name between them. Each test has its own
// root from the fixture, so the names expected in it are the fixture's own plus what the test
// adds.
TEST_F(LocalStorageTest, ListingsLeaveOutLinksAndTemporaryFiles) {
    spit(root / (std::string(webdav::temp_prefix) + "abc"), "partial");
    auto entries = storage->list("");
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (auto const& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{"sub"});
    auto with_links = storage->list("", true);
    ASSERT_TRUE(with_links);
    // The folder and the four links. The temporary file stays out even when links are asked for.
    EXPECT_EQ(with_links->size(), 5u);
}

// A directory larger than one batch is listed by several threads at once: every
// entry appears once with its own status, links and temporary files are left
// out (or links included, as asked) in every batch alike. Names of every length
// up to the longest one allowed (255 bytes), so that they fall across the ends of
// the kernel's batches of names everywhere.
TEST_F(LocalStorageTest, LargeListingsMatchEntryByEntry) {
    fs::create_directories(root / "big");
    std::map<std::string, std::uintmax_t> files;   // name -> size
    std::set<std::string> dirs, links;
    for (int i = 0; i < 1500; ++i) {
        std::string name = "e";
        name += std::to_string(i);
        // The longest name comes from i = 1003: five characters of e1003 and 1003 % 251 = 250
        // letters make 255. Even numbers keep short names, so long and short ones alternate.
        if (i % 2) name.append(static_cast<std::size_t>(i % 251), 'n');
        // Each ten numbers give one folder, one link, one temporary file and seven plain files:
        // 150 of each of the first three and 1050 files in all. The link points at e0, an existing
        // file, so a listing that followed it would report a plain file and not a link.
        switch (i % 10) {
        case 3: fs::create_directory(root / "big" / name); dirs.insert(name); break;
        case 5: fs::create_symlink("e0", root / "big" / name); links.insert(name); break;
        case 7: spit(root / "big" / (std::string(webdav::temp_prefix) + name), "partial"); break;
        default:
            spit(root / "big" / name, std::string(static_cast<std::size_t>(i % 13), 'x'));
            files[name] = static_cast<std::uintmax_t>(i % 13);
        }
    }
    for (bool include_links : {false, true}) {
        SCOPED_TRACE(include_links ? "links included" : "links left out");
        auto entries = storage->list("big", include_links);
        ASSERT_TRUE(entries);
        std::set<std::string> seen;
        for (auto const& e : *entries) {
            // An entry handed out by two batches would fail here; the size check below finds those
            // that were lost.
            ASSERT_TRUE(seen.insert(e.name).second) << "listed twice: " << e.name;
            if (files.count(e.name)) {
                EXPECT_EQ(e.stat.type, webdav::EntryType::file) << e.name;
                EXPECT_EQ(e.stat.size, files[e.name]) << e.name;
                // Many files share a size, as it is only i % 13. The inode proves that the status
                // belongs to this very name and was not swapped with a neighbour's.
                EXPECT_EQ(e.stat.inode, inode_of(root / "big" / e.name)) << e.name;
            } else if (dirs.count(e.name)) {
                EXPECT_TRUE(e.stat.is_directory()) << e.name;
            } else {
                EXPECT_TRUE(include_links && links.count(e.name)) << "unexpected entry " << e.name;
                EXPECT_TRUE(e.stat.symlink) << e.name;
            }
        }
        // 1200 entries without links and 1350 with them. Temporary files are in none of the sets,
        // so one that was listed would also fail above as unexpected.
        EXPECT_EQ(seen.size(), files.size() + dirs.size() + (include_links ? links.size() : 0));
        // The batches are read at the same time, yet the joined list has to be in name order.
        EXPECT_TRUE(std::is_sorted(entries->begin(), entries->end(),
                                   [](auto const& a, auto const& b) { return a.name < b.name; }));
    }
}

TEST_F(LocalStorageTest, EncodedNamesRoundTrip) {
    auto engine = make_engine(storage);
    std::string const host = "localhost:8080";
    struct Case {
        char const* name;
        std::string encoded;
        std::string on_disk;
    };
    // A plus sign stands for itself in a path and must not turn into a space. The escaped question
    // mark and hash belong to the name and must not start a query or a fragment.
    Case const cases[] = {
        {"space", "a%20b.txt", "a b.txt"},
        {"percent", "100%25.txt", "100%.txt"},
        {"hash and question mark", "q%23%3F.txt", "q#?.txt"},
        {"plus", "a+b.txt", "a+b.txt"},
        {"non-ASCII", "%C3%A9t%C3%A9%20%E6%97%A5.txt", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(engine, {"PUT", "/dav/" + c.encoded, {}, c.name}).status, 201u);
        EXPECT_EQ(slurp(root / c.on_disk), c.name);
        EXPECT_EQ(run(engine, {"GET", "/dav/" + c.encoded}).body, c.name);
        // The name is decoded by a second route here, from a full URL in the Destination header,
        // and must come to the same bytes on disk.
        auto moved = run(engine, {"MOVE", "/dav/" + c.encoded,
                                  {{"Host", host}, {"Destination", "http://localhost:8080/dav/sub/" + c.encoded}}});
        EXPECT_EQ(moved.status, 201u);
        EXPECT_EQ(slurp(root / "sub" / c.on_disk), c.name);
        EXPECT_EQ(run(engine, {"DELETE", "/dav/sub/" + c.encoded}).status, 204u);
        EXPECT_FALSE(fs::exists(root / "sub" / c.on_disk));
    }
}

TEST_F(LocalStorageTest, PartialDeleteAnswersMultistatus) {
    fs::create_directories(root / "tree" / "deep");
    spit(root / "tree" / "keep.txt", "k");
    spit(root / "tree" / "gone.txt", "g");
    spit(root / "tree" / "deep" / "x.txt", "x");
    auto faulty = std::make_shared<webdav::FaultyStorage>(storage);
    // The last argument limits the fault to one file, so the rest of the tree can still be
    // deleted.
    faulty->fail(webdav::FaultyStorage::Op::remove_file, make_error_code(webdav::StorageError::permission_denied),
                 "keep.txt");
    auto engine = make_engine(faulty);
    auto a = run(engine, {"DELETE", "/dav/tree/"});
    EXPECT_EQ(a.status, 207u);
    EXPECT_EQ(a.header("Content-Type"), "application/xml; charset=utf-8");
    // Only the member that failed is reported, not the collections it kept alive.
    EXPECT_NE(a.body.find("<D:href>/dav/tree/keep.txt</D:href>"), std::string::npos);
    EXPECT_NE(a.body.find("HTTP/1.1 403"), std::string::npos);
    // The folder could not go because keep.txt is still in it, but that follows from the failure
    // already reported.
    EXPECT_EQ(a.body.find("<D:href>/dav/tree/</D:href>"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "tree" / "keep.txt"));
    EXPECT_FALSE(fs::exists(root / "tree" / "gone.txt"));
    // One failed member does not stop the delete: its siblings and the whole folder beside it are
    // gone.
    EXPECT_FALSE(fs::exists(root / "tree" / "deep"));
}

// A large download goes out in chunks: reading all of it costs bounded memory.
TEST_F(LocalStorageTest, LargeDownloadStreamsInBoundedMemory) {
    constexpr std::uint64_t size = 1ull << 30;
    {
        // A sparse file: the test needs the size, not the disk.
        std::ofstream f(root / "huge.bin", std::ios::binary);
        // Writing only the last byte sets the length to 1 GiB. The stream closes at the end of
        // this block, which puts the byte on disk before the engine opens the file.
        f.seekp(size - 1);
        f.put('z');
    }
    // VmHWM is the highest resident size the process has had, in KiB. It does not fall when memory
    // is freed, so a short peak during the download is still seen afterwards.
    auto resident_peak_kib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
        return 0L;
    };
    auto engine = make_engine(storage);
    util::HeaderList headers;
    util::StringBodyReader body("");
    webdav::Request request{"GET", "/dav/huge.bin", headers, body};
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, engine.handle(request), boost::asio::use_future);
    // Runs the coroutine to its end, so the future is ready when it is asked for. Headers and body
    // are locals of the test and outlive the run.
    io.run();
    auto r = future.get();
    ASSERT_EQ(r.status, 200u);
    ASSERT_TRUE(r.stream);
    EXPECT_EQ(r.stream_length, size);
    // The answer also offers the file as a region, which must cover the whole length. The loop
    // below reads through the buffer all the same.
    auto region = r.stream->file_region();
    ASSERT_TRUE(region);
    EXPECT_EQ(region->length, size);
    long before = resident_peak_kib();
    std::vector<char> buf(256 * 1024);
    std::uint64_t total = 0;
    char last = 0;
    for (;;) {
        auto n = r.stream->read(buf);
        ASSERT_TRUE(n);
        // Zero bytes marks the end, and leaving here also keeps the index of the last byte from
        // going below zero.
        if (*n == 0) break;
        total += *n;
        last = buf[*n - 1];
    }
    long growth_kib = resident_peak_kib() - before;
    EXPECT_EQ(total, size);
    EXPECT_EQ(last, 'z');
    // The limit is 64 MiB, a sixteenth of the file, so holding the whole download in memory would
    // fail.
    EXPECT_LT(growth_kib, 64 * 1024);
    std::cout << "1 GiB streamed, peak resident growth " << growth_kib << " KiB\n";
}

// A write to a name that was absent when it started, whatever turns up at the name
// before the commit: the outcome, the content left there, and no stray entry.
TEST_F(LocalStorageTest, WritesToAbsentNamesSurviveWhatAppearsMeanwhile) {
    enum class Meanwhile { nothing, file, directory, dangling_link, aborted };
    struct Case {
        char const* name;
        webdav::TargetState known;
        Meanwhile meanwhile;
        bool commits;
        bool created;
        std::string content;   // at the name afterwards; empty: no file there
    };
    // What was known at the start may be out of date at the commit. A file or link that turned up
    // is replaced and the write reports created as false; a directory is not replaced and the
    // commit fails.
    Case const cases[] = {
        {"new file, told absent", webdav::TargetState::absent, Meanwhile::nothing, true, true, "fresh"},
        {"new file, not told", webdav::TargetState::unknown, Meanwhile::nothing, true, true, "fresh"},
        {"a file appears", webdav::TargetState::absent, Meanwhile::file, true, false, "fresh"},
        {"a directory appears", webdav::TargetState::absent, Meanwhile::directory, false, false, ""},
        {"a dangling link appears", webdav::TargetState::absent, Meanwhile::dangling_link, true, false, "fresh"},
        {"aborted", webdav::TargetState::absent, Meanwhile::aborted, false, false, ""},
    };
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "sub" / "t");
        // Taken after the old target is removed and before the write opens, so it holds just the
        // names that must be there at the end.
        auto before = raw_names(root / "sub");
        auto w = storage->open_write("sub/t", c.known);
        ASSERT_TRUE(w);
        ASSERT_TRUE((*w)->write(std::span<char const>("fresh", 5)));
        switch (c.meanwhile) {
        case Meanwhile::nothing:
        case Meanwhile::aborted: break;
        case Meanwhile::file: spit(root / "sub" / "t", "theirs, longer"); break;
        case Meanwhile::directory: fs::create_directory(root / "sub" / "t"); break;
        case Meanwhile::dangling_link: fs::create_symlink("missing", root / "sub" / "t"); break;
        }
        if (c.meanwhile == Meanwhile::aborted) {
            (*w)->abort();
        } else {
            auto out = (*w)->commit();
            EXPECT_EQ(static_cast<bool>(out), c.commits);
            if (out) {
                EXPECT_EQ(out->created, c.created);
                // The file that appeared has 14 bytes, so 5 shows that the status is that of the
                // new content.
                EXPECT_EQ(out->stat.size, 5u);
                EXPECT_EQ(mode_of(root / "sub" / "t"), 0600u & ~mask);
            } else {
                EXPECT_EQ(out.error(), webdav::StorageError::is_directory);
                (*w)->abort();
            }
        }
        if (!c.content.empty()) {
            // The status is taken without following links: a link still in place, with the content
            // written through it to its target, would not pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "sub" / "t")));
            EXPECT_EQ(slurp(root / "sub" / "t"), c.content);
        }
        // Only the name itself may have changed: no temporary file is left behind.
        auto after = raw_names(root / "sub");
        std::erase(after, "t");
        // A write through the dangling link would have created the name missing, which this finds
        // as well as a leftover temporary file.
        EXPECT_EQ(after, before);
        if (c.meanwhile == Meanwhile::aborted) {
            // A plain exists call follows links and would overlook a dangling one.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root / "sub" / "t")));
        }
    }
}

TEST_F(LocalStorageTest, SetTimesAndStat) {
    spit(root / "t.txt", "t");
    // The 42 microseconds would be lost if times were kept in whole seconds, and the exact
    // comparison below would fail.
    webdav::FileTime when{std::chrono::seconds(1'000'000'000) + std::chrono::microseconds(42)};
    ASSERT_TRUE(storage->set_times("t.txt", std::nullopt, when));
    auto st = storage->stat("t.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->mtime, when);
    EXPECT_EQ(st->size, 1u);
    EXPECT_FALSE(st->executable);
    ::chmod((root / "t.txt").c_str(), 0700);
    EXPECT_TRUE(storage->stat("t.txt")->executable);
    EXPECT_EQ(storage->stat("nope").error(), webdav::StorageError::not_found);
    // The link's target exists, but the error must be the one for leaving the root, not a status
    // and not a plain not found.
    EXPECT_EQ(storage->stat("outfile").error(), webdav::StorageError::escapes_root);
}

// A file without a write bit (0444) is not written, replaced or copied onto, even
// by a server running as root, whom the kernel would let.
TEST_F(LocalStorageTest, ReadOnlyFilesAreNotWritten) {
    spit(root / "ro.txt", "read only");
    ::chmod((root / "ro.txt").c_str(), 0444);
    auto engine = make_engine(storage);
    std::string const host = "localhost:8080";
    struct Case {
        char const* name;
        Call call;
    };
    // Replacing a file by renaming another over it needs write permission on the folder, not on
    // the file, so the kernel alone would not refuse these. The rows cover each way in: replacing
    // with and without a length, appending, and copying.
    Case const cases[] = {
        {"PUT", {"PUT", "/dav/ro.txt", {}, "replaced"}},
        {"PUT without a length", {"PUT", "/dav/ro.txt", {}, "replaced", false}},
        {"PATCH",
         {"PATCH", "/dav/ro.txt", {{"Content-Type", "application/x-sabredav-partialupdate"}, {"X-Update-Range", "append"}},
          "more"}},
        {"COPY onto it", {"COPY", "/dav/sub/inner.txt", {{"Host", host}, {"Destination", "/dav/ro.txt"}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(engine, c.call).status, 403u);
        EXPECT_EQ(slurp(root / "ro.txt"), "read only");
        EXPECT_EQ(mode_of(root / "ro.txt"), 0444u);
    }
    // The refusals leave no temporary file: these are the fixture's five names and the file
    // itself.
    EXPECT_EQ(raw_names(root), (std::vector<std::string>{"abs", "inlink", "out", "outfile", "ro.txt", "sub"}));
    // Once writable again, it is replaced as any other.
    ::chmod((root / "ro.txt").c_str(), 0644);
    EXPECT_EQ(run(engine, {"PUT", "/dav/ro.txt", {}, "replaced"}).status, 204u);
    EXPECT_EQ(slurp(root / "ro.txt"), "replaced");
}

} // namespace

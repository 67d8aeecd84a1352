// Multistatus answers too large to hold whole go out as they are rendered: no
// length, every response, one well-formed document.
#include "dav_test_support.hpp"

#include "webdav/faulty_storage.hpp"
#include "webdav/xml_reader.hpp"

#include <gtest/gtest.h>

using namespace davtest;

namespace {

// Makes a DELETE fail for every file of a folder and checks the 207 answer on both sides of the
// size where it stops being held whole. The files are made in a memory storage first, then a
// wrapper that refuses each file removal is put around it and given to the engine. Counting
// substrings in the body shows that no response is lost or doubled; the text searched for must not
// be empty, or the search would not advance.
std::size_t count(std::string const& s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

TEST(LargeMultistatus, FailuresOfALargeDeleteAreStreamed) {
    struct Case {
        char const* name;
        int files;
        bool streamed;
    };
    // The 512 and 513 rows pin the limit: 512 failures still go out with a length, one more makes
    // the answer a stream.
    Case const cases[] = {
        {"a few failures: whole, with its length", 3, false},
        {"just under a batch", 512, false},
        {"more than a batch: streamed", 513, true},
        {"many batches", 1800, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto inner = webdav::make_memory_storage();
        ASSERT_TRUE(inner->make_directory("tree"));
        for (int i = 0; i < c.files; ++i) {
            // The ampersand has to be escaped in each href, or the parse at the end fails.
            auto w = inner->open_write("tree/f" + std::to_string(i) + "&.txt");
            ASSERT_TRUE(w);
            ASSERT_TRUE((*w)->commit());
        }
        auto faulty = std::make_shared<webdav::FaultyStorage>(inner);
        faulty->fail(webdav::FaultyStorage::Op::remove_file, make_error_code(webdav::StorageError::permission_denied));
        auto engine = make_engine(faulty);
        auto a = run(engine, {"DELETE", "/dav/tree/"});
        EXPECT_EQ(a.status, 207u);
        EXPECT_EQ(a.streamed, c.streamed);
        EXPECT_EQ(a.headers.contains("Content-Length"), !c.streamed);
        EXPECT_FALSE(a.stream_failed);
        // One response for each file and none for the folder, although it could not be removed
        // either.
        EXPECT_EQ(count(a.body, "<D:response>"), static_cast<std::size_t>(c.files));
        EXPECT_EQ(count(a.body, "HTTP/1.1 403 Forbidden"), static_cast<std::size_t>(c.files));
        EXPECT_EQ(count(a.body, "<?xml"), 1u);
        EXPECT_EQ(count(a.body, "</D:multistatus>"), 1u);
        EXPECT_TRUE(webdav::xml::parse(a.body)) << a.body.substr(0, 400);
    }
}

} // namespace

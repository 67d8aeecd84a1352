// How an upload's body reaches storage: every byte in order whatever the pieces it
// arrives in, and, when something fails, the failure that comes first in the body
// decides the answer.
#include "dav_test_support.hpp"
#include "webdav/faulty_storage.hpp"

#include <gtest/gtest.h>

using namespace davtest;

namespace {

// Delivers its bytes in pieces of at most piece bytes, then ends or, when cut,
// fails as a dropped connection does.
class PieceBodyReader final : public util::BodyReader {
public:
    // piece must be at least 1: with 0, read_some would return 0 while bytes remain, which is also
    // how it reports the end of the body.
    PieceBodyReader(std::string data, std::size_t piece, std::optional<std::uint64_t> declared, bool cut)
        : data_(std::move(data)), piece_(piece), declared_(declared), cut_(cut) {}
    boost::asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) override {
        // The end is tested before the copy, so a cut body first hands over all its bytes and a
        // later read fails. An empty body ends, or fails, on the first read.
        if (pos_ == data_.size()) {
            if (cut_) co_return boost::system::error_code(boost::asio::error::connection_reset);
            co_return std::size_t{0};
        }
        // With 600 * 1024 = 614400 bytes and a piece of 70000, a large enough buffer gets eight
        // full pieces and then one of 54400.
        std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override { return declared_; }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::optional<std::uint64_t> declared_;
    bool cut_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The step of 7 alone would repeat every 26 bytes. Adding i / 251 moves the letters on by one
    // every 251 bytes (index 251 gives 'q', not 'p'), so a block lost or swapped at a power-of-two
    // boundary changes the text.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(UploadTest, BodiesReachStorageWholeOrFailInBodyOrder) {
    struct Case {
        char const* name;
        std::size_t size;                      // bytes the client sends
        std::size_t piece;                     // largest piece per read
        std::optional<std::uint64_t> declared; // Content-Length
        char const* expected_header;           // X-Expected-Entity-Length, or null
        bool cut;                              // the connection drops after the bytes
        std::optional<std::uint64_t> fail_after;  // writes past this many bytes fail (disk full)
        unsigned status;
    };
    // The declared length is independent of the bytes sent, so a cut case declares 200 and sends
    // 100 or 30. With pieces of 40 and an expected length of 60, the second piece spans bytes 40
    // to 80 and crosses both that length and a disk limit of 50: the excess wins, 400. With the
    // limit at 30 the first piece already fails, 507. The names of the larger cases fit chunks of
    // 256 KiB: 300 KiB lies in the second, 560 KiB in the third, and 512 KiB is exactly two.
    Case const cases[] = {
        {"small pieces", 10000, 1000, 10000, nullptr, false, std::nullopt, 201},
        {"several chunks", 600 * 1024, 70000, 600 * 1024, nullptr, false, std::nullopt, 201},
        {"one byte", 1, 1, 1, nullptr, false, std::nullopt, 201},
        {"empty", 0, 1, 0, nullptr, false, std::nullopt, 201},
        {"no declared length", 5000, 700, std::nullopt, "5000", false, std::nullopt, 201},
        {"disk full before the cut", 100, 10, 200, nullptr, true, 50, 507},
        {"cut before the disk fills", 30, 10, 200, nullptr, true, 50, 502},
        {"disk full at the end", 100, 10, 100, nullptr, false, 50, 507},
        {"excess seen before the disk fills", 100, 40, std::nullopt, "60", false, 50, 400},
        {"disk full before the excess", 100, 40, std::nullopt, "60", false, 30, 507},
        {"several chunks, disk full in the second", 600 * 1024, 70000, 600 * 1024, nullptr, false, 300 * 1024, 507},
        {"several chunks, cut in the third", 560 * 1024, 70000, 600 * 1024, nullptr, true, std::nullopt, 502},
        {"several chunks, disk full before the cut", 560 * 1024, 70000, 600 * 1024, nullptr, true, 300 * 1024, 507},
        {"several chunks, a whole number of them", 512 * 1024, 65536, 512 * 1024, nullptr, false, std::nullopt, 201},
        {"several chunks, no declared length", 600 * 1024, 70000, std::nullopt, nullptr, false, std::nullopt, 201},
        {"several chunks, excess past the third", 700 * 1024, 70000, std::nullopt, "614400", false, std::nullopt, 400},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto memory = webdav::make_memory_storage();
        // The test keeps its own handle on memory, so the last check asks the store beneath the
        // fault layer.
        auto faulty = std::make_shared<webdav::FaultyStorage>(memory);
        if (c.fail_after) faulty->fail_writes_after(*c.fail_after, make_error_code(webdav::StorageError::no_space));
        auto engine = make_engine(faulty);
        std::string body = pattern(c.size);
        PieceBodyReader reader(body, c.piece, c.declared, c.cut);
        Headers headers;
        if (c.expected_header) headers.push_back({"X-Expected-Entity-Length", c.expected_header});
        auto r = respond(engine, "PUT", "/dav/up.bin", headers, reader);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 201) {
            auto got = run(engine, {"GET", "/dav/up.bin"});
            EXPECT_EQ(got.status, 200u);
            // Compared inside EXPECT_TRUE so that a mismatch prints a size and not hundreds of
            // kilobytes of body.
            EXPECT_TRUE(got.body == body) << "content differs, " << got.body.size() << " bytes";
        } else {
            // Part of the body may still be unread on the connection, where it would be taken for
            // the next request, so the answer has to close it.
            EXPECT_TRUE(r.close);
            EXPECT_EQ(memory->stat("up.bin").error(), webdav::StorageError::not_found);
        }
    }
}

} // namespace

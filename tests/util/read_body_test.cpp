// Reading a request body to its end under a bound.
#include "util/read_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace {

// Runs a coroutine to its end on the calling thread. ioc.run() returns once no work is left, so
// the future is ready by then; calling get() first would block forever. An exception from the task
// is rethrown by get().
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context ioc;
    auto done = asio::co_spawn(ioc, std::move(task), asio::use_future);
    ioc.run();
    return done.get();
}

// Hands out its data in pieces of at most `piece` bytes, then fails when told so.
class PiecewiseReader final : public util::BodyReader {
public:
    PiecewiseReader(std::string data, std::size_t piece, bool fail_at_end, bool declare)
        : data_(std::move(data)), piece_(piece), fail_(fail_at_end), declare_(declare) {}

    asio::awaitable<boost::system::result<std::size_t>> read_some(std::span<char> buf) override {
        ++calls;
        // The smallest of the room in the buffer, the piece size and what is left. At the end of
        // the data it is 0, which signals the end of the body.
        std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        // The failure takes the place of the final 0, so the data is delivered in full before the
        // error appears.
        if (n == 0 && fail_) co_return make_error_code(boost::system::errc::connection_reset);
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    std::optional<std::uint64_t> declared_length() const override {
        // Without a declared length the function under test can notice an oversized body only by
        // reading it.
        if (!declare_) return std::nullopt;
        return data_.size();
    }

    // Counts each call, including the one that reports the end or the failure.
    int calls = 0;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t piece_;
    bool fail_;
    bool declare_;
};

TEST(ReadWholeBody, BoundsAndFailures) {
    struct Case {
        char const* name;
        std::size_t length;
        std::size_t limit;
        bool fail_at_end;
        bool declare;
        std::optional<boost::system::error_code> error;   // nothing: the body is read
        int max_reads;                                     // reads the reader may see
    };
    auto const too_large = make_error_code(util::BodyError::too_large);
    auto const reset = make_error_code(boost::system::errc::connection_reset);
    // A body exactly at the limit is accepted and one byte more is refused. With a declared length
    // the refusal must come before any read, hence max_reads of 0; the 100 elsewhere is just a
    // generous ceiling, as 40000 bytes in pieces of 7000 take six reads plus one for the end.
    Case const cases[] = {
        {"empty", 0, 10, false, true, std::nullopt, 1},
        {"exactly the limit, undeclared", 40000, 40000, false, false, std::nullopt, 100},
        {"one byte over, undeclared", 40001, 40000, false, false, too_large, 100},
        {"declared beyond the limit: nothing read", 40001, 40000, false, true, too_large, 0},
        {"transport failure passed on", 100, 1000, true, false, reset, 100},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data(c.length, 'x');
        // The pattern repeats every 26 bytes and 7000 is not a multiple of 26, so pieces that are
        // swapped, lost or repeated change the text. A body of equal letters would reveal only a
        // wrong length.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        PiecewiseReader reader(data, 7000, c.fail_at_end, c.declare);
        auto got = run(util::read_whole_body(reader, c.limit));
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, data);
        }
        EXPECT_LE(reader.calls, c.max_reads);
    }
}

TEST(ReadBodyInto, StopsAtTheSinksError) {
    // Pieces of 10 fit the 16-byte buffer, so the sink has seen 10 and then 20 bytes and refuses
    // the second piece. The count of 2 calls shows that no further read follows, although 30 bytes
    // remain.
    PiecewiseReader reader(std::string(50, 'x'), 10, false, true);
    std::vector<char> buf(16);
    std::size_t seen = 0;
    auto const full = make_error_code(boost::system::errc::no_space_on_device);
    auto got = run(util::read_body_into(reader, 100, buf, [&](std::span<char const> piece) {
        seen += piece.size();
        return seen >= 20 ? full : boost::system::error_code{};
    }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), full);
    EXPECT_EQ(seen, 20u);
    EXPECT_EQ(reader.calls, 2);
}

TEST(ReadBodyInto, CountsTheBytes) {
    util::StringBodyReader reader("hello, world", false);
    std::vector<char> buf(5);
    std::string out;
    // The buffer of 5 is smaller than the 12-byte body, so the sink is called several times and
    // must append. The limit equals the body's length and still lets it through.
    auto got = run(util::read_body_into(reader, 12, buf, [&](std::span<char const> piece) {
        out.append(piece.data(), piece.size());
        return boost::system::error_code{};
    }));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 12u);
    EXPECT_EQ(out, "hello, world");
}

} // namespace

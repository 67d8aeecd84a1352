/*
 * Compresses text with libdeflate and checks that inflating the raw stream gives it back, or
 * reports the right error when the stream or the declared size is wrong. The caller states the
 * plain size, and it has to match exactly.
 */
#include "util/inflate.hpp"

#include <libdeflate.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::string deflate_raw(std::string const& plain, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    // The bound is the worst case for this size, so compression cannot run out of room; the string
    // is then cut to the length really written.
    std::string out(libdeflate_deflate_compress_bound(c, plain.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, plain.data(), plain.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

TEST(Inflate, RawStreams) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + " of the table\n";
    std::string stream = deflate_raw(text, 12);
    std::string zlib_wrapped = "\x78\xda" + stream;   // a zlib header is not raw DEFLATE

    struct Case {
        char const* name;
        std::string stored;
        std::size_t plain_size;
        std::optional<util::inflate_error> error;   // nullopt: inflates to text
    };
    // One byte too many in the declared size is short_output and one too few is
    // insufficient_space. The reserved-block row passes its length of 3 explicitly, since a plain
    // literal would end at the first NUL.
    Case const cases[] = {
        {"whole stream", stream, text.size(), std::nullopt},
        {"empty input", "", 0, util::inflate_error::bad_data},
        {"reserved block type", std::string("\x07\x00\x00", 3), 10, util::inflate_error::bad_data},
        {"truncated", stream.substr(0, stream.size() / 2), text.size(), util::inflate_error::bad_data},
        {"zlib wrapper", zlib_wrapped, text.size(), util::inflate_error::bad_data},
        {"declared size too large", stream, text.size() + 1, util::inflate_error::short_output},
        {"declared size too small", stream, text.size() - 1, util::inflate_error::insufficient_space},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = util::inflate_raw(c.stored, c.plain_size);
        if (!c.error) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(std::string(got->begin(), got->end()), text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
            EXPECT_FALSE(got.error().message().empty());
        }
    }
}

// Compressed empty text is still a stream with a final block, so it succeeds with size 0, whereas
// input of no bytes at all is bad_data.
TEST(Inflate, EmptyPlainText) {
    auto got = util::inflate_raw(deflate_raw("", 12), 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

} // namespace

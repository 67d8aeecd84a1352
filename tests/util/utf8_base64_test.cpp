/*
 * Checks the UTF-8 validator and its lossy repair, and the strict Base64 decoder with its encoder,
 * against literal byte strings. The tables pair an input with the exact result, and SCOPED_TRACE
 * names the failing row. In the validator's table nullopt means no fault was found, while in the
 * decoder's it means the input was refused. The encoder is checked only by passing its output back
 * through the strict decoder.
 */
#include "util/base64.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, DescribesTheFirstFault) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> error;
    };
    // The index is the offset of the faulty sequence's first byte, and the count covers the bytes
    // that were still valid together. In "x\xE2\x82(" the sequence starts at 1 and E2 82 is a good
    // prefix, so 2 bytes are reported. E0 80 breaks at once because E0 needs A0 to BF next, so the
    // count is 1. Input that merely ends too early is "incomplete" instead.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"ascii", "hello", std::nullopt},
        {"two, three and four byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
        {"lone 0xFF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"truncated at the end", "ab\xE2", "incomplete utf-8 byte sequence from index 2"},
        {"truncated after one continuation", "ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"bad second continuation", "x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"bad first continuation", "x\xE2(", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"overlong two-byte", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"overlong three-byte", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"stray continuation after ASCII run", "abcdefghijkl\x80", "invalid utf-8 sequence of 1 bytes from index 12"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::utf8_error(c.input), c.error);
    }
}

TEST(Utf8, LossyReplacesInvalidBytes) {
    // The literal is split after \xFF because a hex escape takes in all hex digits that follow,
    // and b is one. EF BF BD is U+FFFD.
    EXPECT_EQ(util::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(util::utf8_lossy("/srv/\xC3\xA9"), "/srv/\xC3\xA9");
}

TEST(Base64, StrictDecoding) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> output;
    };
    // Spare bits must be zero, so each value has one spelling: in "YQ==" Q is 010000 and its low
    // four bits are dropped, while R in "YR==" is 010001 and is refused.
    const Case cases[] = {
        {"plain", "YWRtaW46dm9yYnU=", "admin:vorbu"},
        {"two pad", "YQ==", "a"},
        {"no pad needed", "YWJj", "abc"},
        {"empty", "", ""},
        {"missing padding", "YWRtaW46dm9yYnU", std::nullopt},
        {"pad in the middle", "YQ==YQ==", std::nullopt},
        {"pad in first two positions", "=QAA", std::nullopt},
        {"three pads", "Y===", std::nullopt},
        {"nonzero trailing bits (two pad)", "YR==", std::nullopt},
        {"nonzero trailing bits (one pad)", "YWK=", std::nullopt},
        {"url-safe alphabet", "-_-_", std::nullopt},
        {"white space", "YW Jj", std::nullopt},
        {"line break", "YWJj\nYWJj", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::base64_decode_strict(c.input), c.output);
    }
}

TEST(Base64, EncodeRoundTrips) {
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) {
        SCOPED_TRACE(s);
        // The lengths 1, 2 and 3 need two, one and no pads, and the strict decoder refuses an
        // encoder that pads wrongly or leaves spare bits set.
        EXPECT_EQ(util::base64_decode_strict(util::base64_encode(s)), s);
    }
}

} // namespace

// trim, percent-decoding and reason phrases.
#include "util/http_status.hpp"
#include "util/percent.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Trim, RemovesOnlyTheSetAtBothEnds) {
    struct Case {
        char const* name;
        std::string_view input;
        std::string_view set;
        std::string_view expected;
    };
    // The sets differ in line ends: "\r\na\n" comes back untouched under the HTTP set, while the
    // XML set strips them.
    Case const cases[] = {
        {"spaces and tabs", " \t a b \t ", util::http_whitespace, "a b"},
        {"nothing to trim", "ab", util::http_whitespace, "ab"},
        {"only white space", " \t ", util::http_whitespace, ""},
        {"empty", "", util::http_whitespace, ""},
        {"line ends are not HTTP white space", "\r\na\n", util::http_whitespace, "\r\na\n"},
        {"line ends are XML white space", "\r\n a\t\n", util::xml_whitespace, "a"},
        {"inner white space kept", "\n a \n b \n", util::xml_whitespace, "a \n b"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::trim(c.input, c.set), c.expected);
    }
    // With no set given, the default must at least contain the space.
    EXPECT_EQ(util::trim("  x "), "x");
}

TEST(PercentDecode, Cases) {
    struct Case {
        char const* name;
        std::string_view input;
        bool plus_is_space;
        std::optional<std::string> expected;
    };
    // Decoded characters are not looked at again: "a+b%2B" becomes "a b+", where the first plus is
    // a space and the escaped one stays a plus. The row with NUL gives its length of 3, since a
    // plain literal would be cut to "a".
    Case const cases[] = {
        {"plain", "abc", false, "abc"},
        {"both cases of hex", "%41%6a%6A", false, "Ajj"},
        {"utf-8 bytes", "%C3%A9", false, "\xC3\xA9"},
        {"NUL is decoded", "a%00b", false, std::string("a\0b", 3)},
        {"plus kept in paths", "a+b", false, "a+b"},
        {"plus is a space in forms", "a+b%2B", true, "a b+"},
        {"escaped percent", "100%25", false, "100%"},
        {"truncated escape", "a%4", false, std::nullopt},
        {"lone percent at the end", "a%", false, std::nullopt},
        {"not hex", "%G1", false, std::nullopt},
        {"empty", "", false, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides compare as optionals, so the empty result for empty input is distinct from
        // nullopt, the answer to a malformed escape. One bad escape rejects the whole input,
        // including the valid "a" before it.
        EXPECT_EQ(util::percent_decode(c.input, c.plus_is_space), c.expected);
    }
}

TEST(ReasonPhrase, StandardTexts) {
    struct Case {
        unsigned status;
        std::string_view phrase;
    };
    // A number without a phrase gives "Unknown" and not an empty text, whether it lies in the
    // usual range, such as 299, or outside it, such as 0.
    Case const cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {204, "No Content"},
        {207, "Multi-Status"},
        {304, "Not Modified"},
        {405, "Method Not Allowed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {416, "Range Not Satisfiable"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {431, "Request Header Fields Too Large"},
        {502, "Bad Gateway"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {299, "Unknown"},
        {0, "Unknown"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(util::reason_phrase(c.status), c.phrase);
    }
}

} // namespace

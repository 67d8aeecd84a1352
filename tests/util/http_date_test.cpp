/*
 * Checks date handling in both directions: instants are written in the HTTP and RFC 3339 forms,
 * and three textual forms are read back to seconds since the epoch. Both tests are tables, with
 * malformed input expected to give no value.
 */
#include "util/http_date.hpp"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

// A signed 64-bit count of nanoseconds reaches from about 1677 to 2262, so the rows for 1700 and
// 2200 still fit.
sys_time<nanoseconds> at_seconds(std::int64_t s, std::int64_t extra_ns = 0) {
    return sys_time<nanoseconds>(seconds(s) + nanoseconds(extra_ns));
}

TEST(HttpDate, Formats) {
    struct Case {
        char const* name;
        sys_time<nanoseconds> t;
        char const* http;
        char const* rfc3339;
    };
    // Fractions are cut, not rounded: .999999999 stays at second 37. Century years are leap only
    // when divisible by 400, so 2000 has a 29 February while 1700 and 2200 do not.
    Case const cases[] = {
        {"fraction truncated", at_seconds(784111777, 999'999'999), "Sun, 06 Nov 1994 08:49:37 GMT",
         "1994-11-06T08:49:37Z"},
        {"epoch", at_seconds(0), "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"},
        {"before the epoch", at_seconds(-1), "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
        {"leap day", at_seconds(951782400), "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00Z"},
        {"2200 is no leap year", at_seconds(7289654399), "Wed, 31 Dec 2200 23:59:59 GMT", "2200-12-31T23:59:59Z"},
        {"1700, after its February", at_seconds(-8515238400), "Mon, 01 Mar 1700 00:00:00 GMT",
         "1700-03-01T00:00:00Z"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::http_date(c.t), c.http);
        EXPECT_EQ(util::rfc3339_date(c.t), c.rfc3339);
    }
}

TEST(HttpDate, ParsesTheThreeForms) {
    struct Case {
        char const* text;
        std::optional<std::int64_t> seconds;
    };
    // A one-digit day is accepted only in the form that pads it with a space, "Nov  6"; "Sun, 6
    // Nov" is refused.
    Case const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},   // two-digit 69 is 2069
        {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
        {"06 Nov 1994", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = util::parse_http_date(c.text);
        // Stops the test on a mismatch, so *c.seconds below is read only when both sides hold a
        // value.
        ASSERT_EQ(p.has_value(), c.seconds.has_value());
        if (p) {
            EXPECT_EQ(p->time_since_epoch().count(), *c.seconds);
        }
    }
}

} // namespace

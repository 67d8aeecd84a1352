/*
 * Checks how strictly gate::check_basic_auth reads the Authorization header. Each table row holds
 * the header values to send, the expected user and password, and the verdict; the loop builds a
 * fresh set of fields from the row and compares the result.
 */
#include "gate/credentials.hpp"
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BasicAuth, StrictCredentialRules) {
    auto b64 = [](std::string s) { return util::base64_encode(s); };
    struct Case {
        const char* name;
        std::vector<std::string> authorization;   // header values in order
        std::string user, pass;
        bool ok;
    };
    // The password is everything after the first colon, so admin:a:b:c gives a:b:c, and a missing
    // colon is not an empty password. In the row with \xff the expected password is that same
    // byte, so it is the UTF-8 rule that refuses it.
    const Case cases[] = {
        {"right credentials", {"Basic " + b64("admin:vorbu")}, "admin", "vorbu", true},
        {"no header", {}, "admin", "vorbu", false},
        {"lower-case scheme", {"basic " + b64("admin:vorbu")}, "admin", "vorbu", false},
        {"two spaces", {"Basic  " + b64("admin:vorbu")}, "admin", "vorbu", false},
        {"padding dropped", {"Basic YWRtaW46dm9yYnU"}, "admin", "vorbu", false},
        {"line break inside", {"Basic YWRt\naW46dm9yYnU="}, "admin", "vorbu", false},
        {"password with colons", {"Basic " + b64("admin:a:b:c")}, "admin", "a:b:c", true},
        {"no colon", {"Basic " + b64("admin")}, "admin", "", false},
        {"user differs in case", {"Basic " + b64("Admin:vorbu")}, "admin", "vorbu", false},
        {"wrong password", {"Basic " + b64("admin:vorbU")}, "admin", "vorbu", false},
        {"empty password accepted", {"Basic " + b64("admin:")}, "admin", "", true},
        {"decoded bytes not UTF-8", {"Basic " + b64("admin:\xff")}, "admin", "\xff", false},
        {"control character in value", {"Basic " + b64("admin:vorbu") + "\x01"}, "admin", "vorbu", false},
        {"only the first header counts", {"Basic " + b64("x:y"), "Basic " + b64("admin:vorbu")}, "admin", "vorbu", false},
        {"non-ASCII credentials", {"Basic " + b64("j\xC3\xB6rg:p\xC3\xA4ss")}, "j\xC3\xB6rg", "p\xC3\xA4ss", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        http::Fields fields;
        // insert adds a further field of the same name where set would replace it, which the row
        // with two headers needs.
        for (auto const& v : c.authorization) fields.insert(http::bhttp::field::authorization, v);
        EXPECT_EQ(gate::check_basic_auth(fields, c.user, c.pass), c.ok);
    }
}

} // namespace

// Request bodies that repeat: each answer depends on its own body only, however
// often that body or another one came before it on the same thread.
#include "dav_test_support.hpp"

#include <gtest/gtest.h>

using namespace davtest;

namespace {

std::string propfind(std::string_view inner) {
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:">)") + std::string(inner) +
           "</D:propfind>";
}

TEST(RequestBodyTest, RepeatedBodiesGetTheirOwnAnswers) {
    auto storage = webdav::make_memory_storage();
    auto w = storage->open_write("f.txt");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write(std::span<char const>("12345", 5)));
    ASSERT_TRUE((*w)->commit());
    auto engine = make_engine(storage);

    struct Case {
        char const* name;
        std::string body;
        unsigned status;
        char const* present;   // in the answer
        char const* absent;    // not in the answer
    };
    Case const cases[] = {
        {"allprop", propfind("<D:allprop/>"), 207, "<D:supportedlock>", "<D:executable"},
        {"one property", propfind("<D:prop><D:getcontentlength/></D:prop>"), 207, "<D:getcontentlength>5<",
         "supportedlock"},
        {"names only", propfind("<D:propname/>"), 207, "<D:getcontentlength/>", ">5<"},
        {"malformed", propfind("<D:allprop>"), 400, "", "multistatus"},
        {"not a propfind", R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"/>)", 400, "", "multistatus"},
        {"unknown property", propfind("<D:prop><X:color xmlns:X=\"urn:x\"/></D:prop>"), 207, "HTTP/1.1 404",
         "getcontentlength"},
        {"other namespace prefix", R"(<propfind xmlns="DAV:"><prop><getcontentlength/></prop></propfind>)", 207,
         "<D:getcontentlength>5<", "supportedlock"},
        {"empty", "", 207, "<D:supportedlock>", "<D:executable"},
    };
    // Three passes, so that every body meets both a fresh parse and each of the
    // others before it.
    std::vector<std::string> first(std::size(cases));
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            auto const& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + ", pass " + std::to_string(pass));
            auto a = run(engine, {"PROPFIND", "/dav/f.txt", {{"Depth", "0"}}, c.body});
            EXPECT_EQ(a.status, c.status);
            if (*c.present) {
                EXPECT_NE(a.body.find(c.present), std::string::npos) << a.body;
            }
            EXPECT_EQ(a.body.find(c.absent), std::string::npos) << a.body;
            if (pass == 0) {
                first[i] = a.body;
            } else {
                EXPECT_EQ(a.body, first[i]);
            }
        }
    }
}

} // namespace

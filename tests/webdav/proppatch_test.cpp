// PROPPATCH through the engine, without sockets, over the local storage on a
// temporary directory: statuses per property and the file times it changes.
#include "dav_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"
#include "webdav/xml_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sends no headers of its own; the tests read the answer straight from r.body.
webdav::Response call(webdav::Engine const& engine, std::string method, std::string target, std::string body) {
    return davtest::respond(engine, method, target, {}, std::move(body));
}

// "ns name" -> status, from the one D:response of the answer.
std::map<std::string, unsigned> statuses(std::string const& body) {
    // Flattens the propstat groups into one map, giving each property the status of its group. A
    // name that occurs twice keeps the later status, so this cannot be used to count properties.
    std::map<std::string, unsigned> out;
    auto doc = webdav::xml::parse(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return out;
    auto responses = doc->elements();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // has to return a map.
    EXPECT_EQ(responses.size(), 1u) << body;
    for (auto const* resp : responses)
        for (auto const* ps : resp->elements()) {
            if (!ps->is("DAV:", "propstat")) continue;
            // A status line such as "HTTP/1.1 200 OK" has nine characters before the code, so
            // three characters from position 9 give 200.
            unsigned code = static_cast<unsigned>(std::stoul(ps->find("DAV:", "status")->text.substr(9, 3)));
            for (auto const* p : ps->find("DAV:", "prop")->elements()) out[p->ns + " " + p->name] = code;
        }
    return out;
}

// Wraps instructions in a propertyupdate that declares the prefixes D, Z and x, which inner may
// use freely. With an empty inner the result is well formed but asks for nothing, which Refusals
// expects to be answered with 400.
std::string update(std::string const& inner) {
    return R"(<?xml version="1.0" encoding="utf-8" ?><D:propertyupdate xmlns:D="DAV:" )"
           R"(xmlns:Z="urn:schemas-microsoft-com:" xmlns:x="http://example.com/x">)" +
           inner + "</D:propertyupdate>";
}

// These keys have the form statuses() builds: namespace, one space, local name.
constexpr char const* modified = "urn:schemas-microsoft-com: Win32LastModifiedTime";
constexpr char const* accessed = "urn:schemas-microsoft-com: Win32LastAccessTime";
constexpr char const* created = "urn:schemas-microsoft-com: Win32CreationTime";
constexpr char const* attributes = "urn:schemas-microsoft-com: Win32FileAttributes";
constexpr char const* color = "http://example.com/x color";

// 2023-11-09 10:20:30 UTC and 2001-02-03 04:05:06 UTC.
constexpr char const* date_a = "Thu, 09 Nov 2023 10:20:30 GMT";
// 19670 days of 86400 s since 1970, plus 37230 s for 10:20:30.
constexpr std::time_t secs_a = 1699525230;
constexpr char const* date_b = "Sat, 03 Feb 2001 04:05:06 GMT";
// 11356 days of 86400 s, plus 14706 s for 04:05:06.
constexpr std::time_t secs_b = 981173106;

// Gives each test its own directory, served under /dav by a fresh engine. Tests create their files
// directly in root_ and reach them through the engine as /dav/ plus the relative name.
class ProppatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("tarn-proppatch-" + std::to_string(rd()));
        fs::create_directories(root_);
        auto storage = webdav::make_local_storage(root_.string());
        // A fatal failure here keeps the test body from running with a null engine_; TearDown
        // still removes the directory.
        ASSERT_TRUE(storage);
        engine_ = std::make_unique<webdav::Engine>(webdav::EngineConfig{"/dav", *storage, nullptr});
    }
    void TearDown() override { fs::remove_all(root_); }

    // The struct keyword is needed because the type shares its name with the function stat(). If
    // the call fails, the test is marked as failed and the zeroed struct is returned.
    struct ::stat stat_of(std::string const& rel) {
        struct ::stat st {};
        EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0);
        return st;
    }

    fs::path root_;
    std::unique_ptr<webdav::Engine> engine_;
};

// A PROPPATCH applies as a whole or not at all. If one property is refused, it carries its own
// error, those that would have succeeded turn into 424, and the file times stay as they were.
TEST_F(ProppatchTest, StatusPerPropertyAndAtomicity) {
    std::string const set_times = std::string("<D:set><D:prop><Z:Win32LastModifiedTime>") + date_a +
                                  "</Z:Win32LastModifiedTime><Z:Win32LastAccessTime>" + date_b +
                                  "</Z:Win32LastAccessTime></D:prop></D:set>";
    struct Case {
        char const* name;
        std::string body;
        std::map<std::string, unsigned> expected;
        bool times_applied;
    };
    // Setting the creation time or the attributes is answered with 200, while removing the
    // attributes is a 403. The copy case also has blanks around one date, which must not make it
    // unreadable. A date that cannot be parsed gives 409, unlike the 403 of a property that may
    // not be changed.
    Case const cases[] = {
        {"windows times", update(set_times), {{modified, 200}, {accessed, 200}}, true},
        {"windows copy",
         update(std::string("<D:set><D:prop><Z:Win32CreationTime>") + date_a +
                "</Z:Win32CreationTime><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
                "<Z:Win32LastModifiedTime>" + date_a + "</Z:Win32LastModifiedTime>"
                "<Z:Win32LastAccessTime> " + date_b + " </Z:Win32LastAccessTime></D:prop></D:set>"),
         {{created, 200}, {attributes, 200}, {modified, 200}, {accessed, 200}}, true},
        {"dead property spoils the rest",
         update(set_times + "<D:set><D:prop><x:color>red</x:color></D:prop></D:set>"),
         {{modified, 424}, {accessed, 424}, {color, 403}}, false},
        {"live DAV property", update("<D:set><D:prop><D:getetag>x</D:getetag></D:prop></D:set>"),
         {{"DAV: getetag", 403}}, false},
        {"remove", update("<D:remove><D:prop><Z:Win32FileAttributes/><x:color/></D:prop></D:remove>"),
         {{attributes, 403}, {color, 403}}, false},
        {"unreadable date",
         update(std::string("<D:set><D:prop><Z:Win32LastModifiedTime>yesterday</Z:Win32LastModifiedTime>"
                            "<Z:Win32LastAccessTime>") + date_b + "</Z:Win32LastAccessTime></D:prop></D:set>"),
         {{modified, 409}, {accessed, 424}}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so its flush cannot move
        // the modification time that is set next.
        std::ofstream(root_ / "f.txt") << "content";
        // Known times before, so that a change is visible.
        fs::last_write_time(root_ / "f.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
        auto before = stat_of("f.txt");

        auto r = call(*engine_, "PROPPATCH", "/dav/f.txt", c.body);
        ASSERT_EQ(r.status, 207u) << r.body;
        // Comparing whole maps also catches a property that is missing from the answer or was
        // never asked for.
        EXPECT_EQ(statuses(r.body), c.expected) << r.body;

        auto after = stat_of("f.txt");
        if (c.times_applied) {
            // The two dates differ, so modification and access time stored the wrong way round
            // would show.
            EXPECT_EQ(after.st_mtim.tv_sec, secs_a);
            EXPECT_EQ(after.st_atim.tv_sec, secs_b);
        } else {
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            // The nanoseconds are compared too, so a time set again to the same second would still
            // be noticed.
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

// These requests fail as a whole, with a plain status instead of a 207 that lists properties. The
// body sent to the missing resource is valid, so that 404 comes from the target alone.
TEST_F(ProppatchTest, Refusals) {
    std::ofstream(root_ / "f.txt") << "content";
    struct Case {
        char const* name;
        std::string target;
        std::string body;
        unsigned status;
    };
    Case const cases[] = {
        {"missing resource", "/dav/none.txt",
         update("<D:set><D:prop><Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set>"), 404},
        {"empty body", "/dav/f.txt", "", 400},
        {"malformed", "/dav/f.txt", "<D:propertyupdate xmlns:D='DAV:'><D:set>", 400},
        {"wrong root", "/dav/f.txt", "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>", 400},
        {"no instruction", "/dav/f.txt", update(""), 400},
        {"entity", "/dav/f.txt", "<!DOCTYPE a [<!ENTITY e 'x'>]>" + update(""), 400},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*engine_, "PROPPATCH", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

// Each namespace of the echoed names is declared once, on the multistatus: the
// answer stays within twice the request plus 4 KiB.
TEST_F(ProppatchTest, AnswerIsBoundedByTheRequest) {
    std::ofstream(root_ / "f.txt") << "content";
    std::string const& ns = davtest::long_namespace;
    auto body = [&](std::string const& inner) {
        return R"(<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:x=")" + ns + R"(">)" +
               inner + "</D:propertyupdate>";
    };
    struct Case {
        char const* name;
        std::string body;
        std::size_t props;   // names in the answer
        unsigned status;     // the status of the last one
    };
    Case const cases[] = {
        {"2,000 sets", body("<D:set><D:prop>" + davtest::short_elements(2000) + "</D:prop></D:set>"), 2000, 403},
        {"2,000 removes", body("<D:remove><D:prop>" + davtest::short_elements(2000) + "</D:prop></D:remove>"), 2000,
         403},
        {"2,000 acknowledged Windows names, one failing",
         body("<D:set><D:prop>" + [] {
             // Every element repeats the same name and declares Z itself. The expected 2001 names
             // show that repeated names are answered one by one here: 2000 of these and the
             // failing x:p.
             std::string s;
             for (int i = 0; i < 2000; ++i) s += R"(<Z:Win32FileAttributes xmlns:Z="urn:schemas-microsoft-com:"/>)";
             return s;
         }() + "<x:p/></D:prop></D:set>"),
         2001, 403},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(*engine_, "PROPPATCH", "/dav/f.txt", c.body);
        ASSERT_EQ(r.status, 207u) << r.body.substr(0, 200);
        EXPECT_LT(r.body.size(), davtest::answer_bound(c.body.size())) << r.body.size() << " for " << c.body.size();
        auto doc = webdav::xml::parse(r.body);
        ASSERT_TRUE(doc) << r.body.substr(0, 400);
        // Counted by hand instead of through statuses(), whose map would fold the 2000 equal names
        // into one.
        std::size_t names = 0;
        std::string last;
        unsigned last_status = 0;
        // at(0) throws when there is no response element, which ends the test as a failure instead
        // of reading past the end.
        for (auto const* ps : doc->elements().at(0)->elements()) {
            if (!ps->is("DAV:", "propstat")) continue;
            for (auto const* p : ps->find("DAV:", "prop")->elements()) {
                ++names;
                last = p->ns + " " + p->name;
                last_status = static_cast<unsigned>(std::stoul(ps->find("DAV:", "status")->text.substr(9, 3)));
            }
        }
        EXPECT_EQ(names, c.props);
        // Fits both kinds of last name: the numbered ones from short_elements(), such as p1999,
        // and the bare p of the third case.
        EXPECT_TRUE(last.starts_with(ns + " p")) << last;
        EXPECT_EQ(last_status, c.status);
    }
}

// The collection is addressed without a trailing slash and must be answered with one.
TEST_F(ProppatchTest, CollectionHrefAndNamespaces) {
    fs::create_directory(root_ / "dir");
    auto r = call(*engine_, "PROPPATCH", "/dav/dir",
                  update("<D:set><D:prop><Z:Win32FileAttributes>00000010</Z:Win32FileAttributes></D:prop></D:set>"));
    ASSERT_EQ(r.status, 207u);
    auto doc = webdav::xml::parse(r.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->elements().at(0)->find("DAV:", "href")->text, "/dav/dir/");
    // Searched in the raw text because the parsed document gives namespaces and not prefixes. The
    // element comes back empty: the answer names the property without repeating the value that was
    // sent.
    EXPECT_NE(r.body.find("<Z:Win32FileAttributes/>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("xmlns:Z=\"urn:schemas-microsoft-com:\""), std::string::npos) << r.body;
}

} // namespace

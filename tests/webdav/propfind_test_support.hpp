#pragma once
// The PROPFIND tests' fixture and multistatus reader: the engine over the local
// storage on a temporary directory.
#include "dav_test_support.hpp"
#include "webdav/engine.hpp"
#include "webdav/storage.hpp"
#include "webdav/xml_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace propfindtest {

namespace fs = std::filesystem;
using davtest::Headers;
// The engine's answer with a streamed body (a listing's multistatus) read into body.
inline webdav::Response call(webdav::Engine const& engine, std::string const& method, std::string const& target,
                      Headers const& headers = {}, std::string body = {}) {
    auto r = davtest::respond(engine, method, target, headers, std::move(body));
    if (r.stream) {
        std::vector<char> buf(7000);   // odd size: pieces straddle reads
        for (;;) {
            auto n = r.stream->read(buf);
            if (!n || *n == 0) break;
            r.body.append(buf.data(), *n);
        }
        // A listing goes out as it is produced: its length is not known before.
        EXPECT_FALSE(r.stream_length);
        EXPECT_FALSE(r.headers.contains("Content-Length"));
        r.stream.reset();
    }
    return r;
}
inline constexpr auto header = davtest::header_value;

// One D:response of a multistatus: each property ("ns name") with its status and
// its text value.
struct Found {
    std::map<std::string, unsigned> status;
    std::map<std::string, std::string> value;
    std::map<std::string, webdav::xml::Element> element;
    std::vector<std::string> order;   // property names as they appear
};

inline std::map<std::string, Found> parse_multistatus(std::string const& body) {
    std::map<std::string, Found> out;
    auto doc = webdav::xml::parse(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return out;
    EXPECT_TRUE(doc->is("DAV:", "multistatus"));
    for (auto const* resp : doc->elements()) {
        auto const* href = resp->find("DAV:", "href");
        EXPECT_NE(href, nullptr);
        if (!href) continue;
        Found& f = out[href->text];
        for (auto const* ps : resp->elements()) {
            if (!ps->is("DAV:", "propstat")) continue;
            auto const* st = ps->find("DAV:", "status");
            auto const* prop = ps->find("DAV:", "prop");
            EXPECT_TRUE(st && prop);
            if (!st || !prop) continue;
            unsigned code = static_cast<unsigned>(std::stoul(st->text.substr(9, 3)));
            for (auto const* p : prop->elements()) {
                std::string key = p->ns + " " + p->name;
                f.status[key] = code;
                f.value[key] = p->text;
                f.element[key] = *p;
                f.order.push_back(key);
            }
        }
    }
    return out;
}

class PropfindTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("tarn-propfind-" + std::to_string(rd()));
        fs::create_directories(root_);
        root_ = fs::canonical(root_);
        auto storage = webdav::make_local_storage(root_.string());
        ASSERT_TRUE(storage);
        engine_ = std::make_unique<webdav::Engine>(webdav::EngineConfig{"/dav", *storage, nullptr});
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(std::string const& rel, std::string const& content) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << content;
    }

    webdav::Response propfind(std::string target, std::string depth, std::string body = {}, Headers extra = {}) {
        Headers h = std::move(extra);
        if (!depth.empty()) h.emplace_back("Depth", depth);
        return call(*engine_, "PROPFIND", std::move(target), std::move(h), std::move(body));
    }

    fs::path root_;
    std::unique_ptr<webdav::Engine> engine_;
};

} // namespace propfindtest

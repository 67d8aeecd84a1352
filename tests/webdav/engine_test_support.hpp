#pragma once
// The engine tests' fixture: the engine over in-memory storage, with shorthands
// for the calls most tests make.
#include "dav_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace enginetest {

using namespace davtest;

class EngineTest : public ::testing::Test {
protected:
    std::shared_ptr<webdav::Storage> storage = webdav::make_memory_storage();
    webdav::Engine engine = make_engine(storage);

    Answer call(Call const& c) { return run(engine, c); }
    void put(std::string const& target, std::string const& body) {
        ASSERT_LT(call({"PUT", target, {}, body}).status, 300u) << target;
    }
    void mkcol(std::string const& target) { ASSERT_EQ(call({"MKCOL", target}).status, 201u) << target; }
    std::string get(std::string const& target) { return call({"GET", target}).body; }
    unsigned status(std::string method, std::string target) { return call({method, target}).status; }
};

} // namespace enginetest

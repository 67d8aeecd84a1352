#include "util/media_types.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

TEST(MediaTypes, ByExtension) {
    struct Case {
        char const* name;
        char const* expected;
    };
    Case const cases[] = {
        {"favicon.svg", "image/svg+xml"},
        {"index.html", "text/html"},
        {"editor-component.bundle.js", "text/javascript"},
        {"notes.md", "text/markdown"},
        {"a.txt", "text/plain"},
        {"style.css", "text/css"},
        // Letter case of the extension does not matter.
        {"INDEX.HTML", "text/html"},
        {"Photo.JpG", "image/jpeg"},
        // The last "." counts.
        {"archive.tar.gz", "application/gzip"},
        {"dir.d/notes.md", "text/markdown"},
        {".svg", "image/svg+xml"},
        // The type is kept as the table writes it, letter case included.
        {"voice.amr", "audio/AMR"},
        {"voice.AMR", "audio/AMR"},
        // No extension, an empty one or an unknown one.
        {"README", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"file.nosuchextension", "application/octet-stream"},
        {"dir.d/README", "application/octet-stream"},
        {"x.sv", "application/octet-stream"},
        {"x.svgg", "application/octet-stream"},
        {"x.htm\xff", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::media_type(c.name), c.expected);
    }
    // Longer than any buffer the lookup keeps.
    EXPECT_EQ(util::media_type("x." + std::string(100000, 'a')), "application/octet-stream");
}

// Every extension of the system table maps to the first type listing it, as read
// here independently of the generator.
TEST(MediaTypes, MatchesTheSystemTable) {
    std::ifstream in("/etc/mime.types");
    ASSERT_TRUE(in);
    std::map<std::string, std::string> first;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, ext;
        words >> type;
        while (words >> ext) {
            for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            first.emplace(ext, type);
        }
    }
    ASSERT_GT(first.size(), 100u);
    EXPECT_EQ(util::media_type_table().size(), first.size());
    for (auto const& [ext, type] : first) {
        // "pcf.z" and the like: only the text after the last "." is looked up.
        if (ext.find('.') != std::string::npos) continue;
        SCOPED_TRACE(ext);
        EXPECT_EQ(util::media_type("f." + ext), type);
    }
    auto table = util::media_type_table();
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].extension, table[i].extension);
}

} // namespace

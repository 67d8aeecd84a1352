#pragma once
// Builds asset rows from plain texts for stores under test.
#include "assets/asset_row.hpp"

#include <libdeflate.h>

#include <deque>
#include <string>
#include <vector>

namespace assets_test {

// Raw DEFLATE of plain (fast level: only the inflated bytes matter).
inline std::string deflate_raw(std::string const& plain) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::string out(libdeflate_deflate_compress_bound(c, plain.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, plain.data(), plain.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// Owns the texts the rows point to. Rows are added in the order given: callers add
// them sorted, as the build does.
struct Table {
    std::deque<std::string> texts;
    std::vector<assets::AssetRow> rows;

    void add(std::string name, std::string const& plain) { add_stored(std::move(name), deflate_raw(plain), plain.size()); }
    void add_stored(std::string name, std::string stored, std::size_t plain_size) {
        auto const& n = texts.emplace_back(std::move(name));
        auto const& s = texts.emplace_back(std::move(stored));
        rows.push_back({n, s, plain_size});
    }
};

} // namespace assets_test

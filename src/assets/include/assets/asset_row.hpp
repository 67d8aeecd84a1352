#pragma once
// One row of the embedded-asset table. The build generates the process-wide table
// (tools/embed_assets.cpp); tests build their own rows.
#include <cstddef>
#include <span>
#include <string_view>

namespace assets {

struct AssetRow {
    std::string_view name;     // flat file name, compared byte for byte
    std::string_view stored;   // one raw DEFLATE stream (RFC 1951), no wrapper
    std::size_t plain_size;    // bytes after inflation
};

// The table compiled into the executable: sorted by name in unsigned byte order,
// static for the life of the process.
std::span<AssetRow const> generated_asset_rows() noexcept;

} // namespace assets

#pragma once
// The embedded asset store: the front-end files compiled into the executable as raw
// DEFLATE streams, each inflated once on first use and kept for the life of the
// process.
#include "assets/asset_row.hpp"
#include "http/wire.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

namespace assets {

enum class asset_error {
    not_found = 1,   // no row has the name
};

boost::system::error_category const& asset_category() noexcept;
boost::system::error_code make_error_code(asset_error e) noexcept;

class EmbeddedAssets {
public:
    // A store over rows, which must be sorted by name in unsigned byte order and
    // outlive the store. Nothing is inflated here.
    explicit EmbeddedAssets(std::span<AssetRow const> rows);
    ~EmbeddedAssets();
    EmbeddedAssets(EmbeddedAssets const&) = delete;
    EmbeddedAssets& operator=(EmbeddedAssets const&) = delete;

    // The process-wide store over the table generated at build time.
    static EmbeddedAssets const& embedded();

    // The plain bytes of the asset whose name equals `name` exactly (letter case
    // counts, nothing is trimmed or normalised), valid as long as the store lives.
    // The first lookup that finds an asset inflates it; concurrent first lookups
    // wait for that one inflation and then read the same bytes, later ones take no
    // lock. Fails with asset_error::not_found (and inflates nothing) when no row has
    // the name, or with the util::inflate_error of the damaged stream: that failure
    // is kept, and every later lookup of the asset fails the same way at once.
    // Thread-safe, never throws.
    boost::system::result<std::string_view> get(std::string_view name) const noexcept;

    // What a lookup finds: the plain bytes (what get() returns) and the row's place
    // in the table.
    struct Found {
        std::string_view bytes;
        std::size_t index;
    };
    // get() with the row's place: the same inflation on first use, the same errors.
    // Thread-safe, never throws.
    boost::system::result<Found> find(std::string_view name) const noexcept;

    // The prepared response head of the asset at `index` (a Found::index of this
    // store), built by `make` from the row's name on the first call for that asset and
    // kept, unchanged, for as long as the store lives. Concurrent first calls wait for
    // the one build. `make` is called at most once per asset and must not throw.
    // Thread-safe.
    http::PreparedHead const& prepared_head(std::size_t index, http::PreparedHead (*make)(std::string_view name)) const;

    // The media type of a name by its extension (util::media_type); the table is not
    // consulted.
    static std::string_view media_type(std::string_view name) noexcept;

    // How many inflations this store has run so far (each asset at most once).
    std::size_t inflations() const noexcept { return inflations_.load(std::memory_order_relaxed); }

private:
    struct Slot;
    std::span<AssetRow const> rows_;
    std::unique_ptr<Slot[]> slots_;
    mutable std::atomic<std::size_t> inflations_{0};
};

} // namespace assets

template <>
struct boost::system::is_error_code_enum<assets::asset_error> : std::true_type {};

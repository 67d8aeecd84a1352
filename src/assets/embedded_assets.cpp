#include "assets/embedded_assets.hpp"

#include "util/inflate.hpp"
#include "util/media_types.hpp"


#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace assets {

namespace {

class AssetCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "asset"; }
    std::string message(int ev) const override {
        switch (static_cast<asset_error>(ev)) {
        case asset_error::not_found: return "no embedded asset has this name";
        }
        return "unknown asset error";
    }
};

} // namespace

boost::system::error_category const& asset_category() noexcept {
    static AssetCategory const category;
    return category;
}

boost::system::error_code make_error_code(asset_error e) noexcept {
    return {static_cast<int>(e), asset_category()};
}

// The one-time slot of a row: empty until once runs, then either filled (plain, on
// the heap) or failed (error) for the life of the store.
struct EmbeddedAssets::Slot {
    std::once_flag once;
    std::vector<char> heap;
    std::string_view plain;
    boost::system::error_code error;
    // The response head the handlers send with the asset, built once on first use.
    std::once_flag head_once;
    std::optional<http::PreparedHead> head;

    void keep(std::vector<char> bytes) {
        heap = std::move(bytes);
        plain = std::string_view(heap.data(), heap.size());
    }
};

EmbeddedAssets::EmbeddedAssets(std::span<AssetRow const> rows)
    : rows_(rows), slots_(std::make_unique<Slot[]>(rows.size())) {}

EmbeddedAssets::~EmbeddedAssets() = default;

EmbeddedAssets const& EmbeddedAssets::embedded() {
    static EmbeddedAssets const store(generated_asset_rows());
    return store;
}

boost::system::result<EmbeddedAssets::Found> EmbeddedAssets::find(std::string_view name) const noexcept {
    // Binary search over the sorted names; string_view compares bytes as unsigned
    // values and sorts a prefix first.
    auto it = std::lower_bound(rows_.begin(), rows_.end(), name,
                               [](AssetRow const& row, std::string_view n) { return row.name < n; });
    if (it == rows_.end() || it->name != name) return make_error_code(asset_error::not_found);
    auto index = static_cast<std::size_t>(it - rows_.begin());
    Slot& slot = slots_[index];

    // Inflate on first use only; the callable never throws, so once is set by the
    // first caller and later callers see the kept outcome without locking.
    std::call_once(slot.once, [&] {
        inflations_.fetch_add(1, std::memory_order_relaxed);
        auto plain = util::inflate_raw(it->stored, it->plain_size);
        if (plain)
            slot.keep(std::move(*plain));
        else
            slot.error = plain.error();
    });
    if (slot.error) return slot.error;
    return Found{slot.plain, index};
}

boost::system::result<std::string_view> EmbeddedAssets::get(std::string_view name) const noexcept {
    auto found = find(name);
    if (!found) return found.error();
    return found->bytes;
}

http::PreparedHead const& EmbeddedAssets::prepared_head(std::size_t index,
                                                         http::PreparedHead (*make)(std::string_view)) const {
    Slot& slot = slots_[index];
    std::call_once(slot.head_once, [&] { slot.head.emplace(make(rows_[index].name)); });
    return *slot.head;
}

std::string_view EmbeddedAssets::media_type(std::string_view name) noexcept {
    return util::media_type(name);
}

} // namespace assets

// The default Storage::open_listing: a listing already read whole, handed out in
// name order a batch at a time.
#include "webdav/storage.hpp"

#include <algorithm>

namespace webdav {

namespace {

class HeldListing final : public DirectoryListing {
public:
    explicit HeldListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}

    Result<std::vector<DirEntry>> next(std::size_t max) override {
        std::size_t n = std::min(std::max<std::size_t>(max, 1), entries_.size() - pos_);
        auto first = entries_.begin() + static_cast<std::ptrdiff_t>(pos_);
        std::vector<DirEntry> out(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
        pos_ += n;
        return out;
    }

private:
    std::vector<DirEntry> entries_;
    std::size_t pos_ = 0;
};

} // namespace

Result<std::unique_ptr<DirectoryListing>> Storage::open_listing(std::string_view path, bool include_links) const {
    auto entries = list(path, include_links);
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
    return std::unique_ptr<DirectoryListing>(std::make_unique<HeldListing>(std::move(*entries)));
}

} // namespace webdav

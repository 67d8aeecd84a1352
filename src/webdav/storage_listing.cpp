// The default Storage::open_listing: a listing already read whole, handed out in
// name order a batch at a time.
#include "webdav/storage.hpp"

#include <algorithm>

namespace webdav {

namespace {

class HeldListing final : public DirectoryListing {
public:
    explicit HeldListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}

    // Entries are moved out, so the listing can be walked only once. With 5 entries and a max of
    // 2, the calls give 2, 2, 1 and then an empty vector, which marks the end.
    Result<std::vector<DirEntry>> next_names(std::size_t max) override {
        std::size_t n = std::min(max, entries_.size() - pos_);
        auto first = entries_.begin() + static_cast<std::ptrdiff_t>(pos_);
        std::vector<DirEntry> out(std::make_move_iterator(first),
                                  std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
        pos_ += n;
        return out;
    }
    // The statuses came with the names.
    void stat_entries(std::span<DirEntry>, std::span<char> keep) const override {
        std::fill(keep.begin(), keep.end(), 1);
    }

private:
    std::vector<DirEntry> entries_;
    std::size_t pos_ = 0;
};

} // namespace

// An empty result means the end, so a batch whose entries were all dropped by stat_entries() must
// not be returned: the loop reads the next one. For the same reason a max of 0 counts as 1. A
// batch may be shorter than max without being the last.
Result<std::vector<DirEntry>> DirectoryListing::next(std::size_t max) {
    std::vector<DirEntry> out;
    std::vector<char> keep;
    while (out.empty()) {
        auto names = next_names(std::max<std::size_t>(max, 1));
        if (!names) return names.error();
        if (names->empty()) break;
        keep.assign(names->size(), 0);
        stat_entries(*names, keep);
        for (std::size_t i = 0; i < names->size(); ++i)
            if (keep[i]) out.push_back(std::move((*names)[i]));
    }
    return out;
}

// Sorts before the first batch, because HeldListing keeps the order it is given.
Result<std::unique_ptr<DirectoryListing>> Storage::open_listing(std::string_view path, bool include_links) const {
    auto entries = list(path, include_links);
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(), [](DirEntry const& a, DirEntry const& b) { return a.name < b.name; });
    return std::unique_ptr<DirectoryListing>(std::make_unique<HeldListing>(std::move(*entries)));
}

} // namespace webdav

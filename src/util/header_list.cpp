/*
 * Keeps header lines in insertion order in one vector, where lookup, replacement and removal are
 * linear scans that match names through iequals.
 */
#include "util/header_list.hpp"

#include <algorithm>

namespace util {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        // Only ASCII letters are folded, whatever the locale; bytes from 0x80 up must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

void HeaderList::set(std::string_view name, std::string value) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](Header const& h) { return iequals(h.name, name); });
    if (it == items_.end()) {
        items_.push_back({std::string(name), std::move(value)});
        return;
    }
    it->value = std::move(value);
    // The first match keeps its place in the order; only later duplicates go.
    items_.erase(std::remove_if(std::next(it), items_.end(), [&](Header const& h) { return iequals(h.name, name); }),
                 items_.end());
}

void HeaderList::erase(std::string_view name) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](Header const& h) { return iequals(h.name, name); }),
                 items_.end());
}

// The returned view points into the stored value, so changing the list can invalidate it.
std::optional<std::string_view> HeaderList::get(std::string_view name) const {
    for (auto const& h : items_)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

} // namespace util

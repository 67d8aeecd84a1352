#pragma once
// An ordered list of header lines, repeated names kept as separate entries. Names
// compare without regard to ASCII case, as HTTP requires.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

bool iequals(std::string_view a, std::string_view b) noexcept;

struct Header {
    std::string name;
    std::string value;
};

class HeaderList {
public:
    // Room for n lines in all.
    void reserve(std::size_t n) { items_.reserve(n); }
    // Appends one more line.
    void add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
    // Replaces every line of that name with one line (appended when there was none).
    void set(std::string_view name, std::string value);
    // Removes every line of that name.
    void erase(std::string_view name);
    // The value of the first line of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::vector<Header> const& items() const { return items_; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::vector<Header> items_;
};

} // namespace util

#pragma once
// The allowed client address set: IPv4 and IPv6 addresses compared by family and
// bytes. IPv4 and IPv4-mapped IPv6 forms are different members.
#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace settings {

class AddressSet {
public:
    void insert(boost::asio::ip::address const& a) { set_.insert(key(a)); }
    // Allocation-free lookup.
    bool contains(boost::asio::ip::address const& a) const { return set_.count(key(a)) != 0; }
    bool empty() const { return set_.empty(); }
    std::size_t size() const { return set_.size(); }

private:
    // 16 address bytes plus the family (4 or 6).
    struct Key {
        std::array<unsigned char, 16> bytes{};
        unsigned char family = 0;
        bool operator==(Key const&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(Key const& k) const noexcept {
            std::uint64_t a, b;
            std::memcpy(&a, k.bytes.data(), 8);
            std::memcpy(&b, k.bytes.data() + 8, 8);
            std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + k.family);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    static Key key(boost::asio::ip::address const& a) {
        Key k;
        if (a.is_v4()) {
            auto b = a.to_v4().to_bytes();
            std::memcpy(k.bytes.data(), b.data(), 4);
            k.family = 4;
        } else {
            auto b = a.to_v6().to_bytes();
            std::memcpy(k.bytes.data(), b.data(), 16);
            k.family = 6;
        }
        return k;
    }
    std::unordered_set<Key, KeyHash> set_;
};

} // namespace settings

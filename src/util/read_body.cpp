/*
 * Reads a body piece by piece under a byte limit and reports an excess through an error category
 * of its own. The streaming function hands each piece to a sink and returns the total. The
 * collecting one is built on it, with a sink that appends to a string. Errors from the reader or
 * the sink pass through unchanged.
 */
#include "util/read_body.hpp"

#include <array>

namespace util {

namespace {

class BodyCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "util.body"; }
    std::string message(int ev) const override {
        switch (static_cast<BodyError>(ev)) {
        case BodyError::too_large: return "length limit exceeded";
        }
        return "body error";
    }
};

} // namespace

boost::system::error_category const& body_category() noexcept {
    // Error codes keep a pointer to their category, so it must be one long-lived object.
    static BodyCategory const category;
    return category;
}

boost::system::error_code make_error_code(BodyError e) noexcept { return {static_cast<int>(e), body_category()}; }

boost::asio::awaitable<boost::system::result<std::uint64_t>> read_body_into(BodyReader& body, std::uint64_t limit,
                                                                            std::span<char> buf, BodySink const& sink) {
    // Refuse a declared length past the bound without reading a byte of it.
    if (auto declared = body.declared_length(); declared && *declared > limit)
        co_return make_error_code(BodyError::too_large);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await body.read_some(buf);
        if (!n) co_return n.error();
        if (*n == 0) break;
        // Stop as soon as the body passes the bound.
        if (total + *n > limit) co_return make_error_code(BodyError::too_large);
        total += *n;
        // The limit check comes before the sink: with limit 10 and total 8, a piece of 3 is
        // refused whole. The next read reuses buf, so a sink must copy what it keeps.
        if (auto ec = sink(buf.first(*n))) co_return ec;
    }
    co_return total;
}

boost::asio::awaitable<boost::system::result<std::string>> read_whole_body(BodyReader& body, std::size_t limit) {
    std::string out;
    std::array<char, 16 * 1024> buf;
    auto read = co_await read_body_into(body, limit, buf, [&out](std::span<char const> piece) {
        out.append(piece.data(), piece.size());
        return boost::system::error_code{};
    });
    if (!read) co_return read.error();
    co_return out;
}

} // namespace util

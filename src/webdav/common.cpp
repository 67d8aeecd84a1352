// Helpers shared by the method handlers: body reading, entity tags, media types
// and the Depth header.
#include "methods.hpp"

#include "util/media_types.hpp"
#include "util/read_body.hpp"
#include "util/text.hpp"

#include <cstdint>

namespace webdav {

boost::asio::awaitable<Result<std::string>> read_body(Context& ctx, std::size_t limit) {
    auto body = co_await util::read_whole_body(ctx.request.body, limit);
    if (body) co_return std::move(*body);
    // An excess over the limit keeps its own meaning; other read errors collapse into transport.
    if (body.error() == util::BodyError::too_large) co_return make_error_code(DavError::too_large);
    co_return make_error_code(DavError::transport);
}

namespace {

// Lower-case hex without leading zeros ("0" for zero).
void append_hex(std::string& out, std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each digit holds four bits, so 16 of them fit any 64-bit value.
    char buf[16];
    char* end = buf + sizeof buf;
    char* p = end;
    // Digits come out lowest first, hence the writing backwards from the end: 0x2f stores 'f',
    // then '2'. Testing after the body gives zero its one digit.
    do {
        *--p = digits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    out.append(p, static_cast<std::size_t>(end - p));
}

std::uint64_t micros(FileTime t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Times before the epoch become 0, since a negative count would wrap to a huge unsigned
    // number.
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

} // namespace

// A file gets inode, size and time, a directory inode and time: inode 26, size 255 and 16
// microseconds give "1a-ff-10". The quotes are part of the tag, as the precondition checks compare
// with them included.
void append_etag(std::string& out, Stat const& st) {
    out.push_back('"');
    append_hex(out, st.inode);
    out.push_back('-');
    if (!st.is_directory()) {
        append_hex(out, st.size);
        out.push_back('-');
    }
    append_hex(out, micros(st.mtime));
    out.push_back('"');
}

std::string etag(Stat const& st) {
    // Quotes, three numbers of at most 16 hex digits and two dashes: one allocation.
    std::string out;
    out.reserve(2 + 3 * 16 + 2);
    append_etag(out, st);
    return out;
}

std::string content_type_for(std::string_view name) {
    return std::string(util::media_type(name));
}

Result<std::optional<Depth>> parse_depth(Context const& ctx) {
    auto v = ctx.header("depth");
    // An absent header gives an empty optional, not an error, so the caller can choose its
    // default.
    if (!v) return std::optional<Depth>{};
    std::string_view s = util::trim(*v);
    if (s == "0") return std::optional<Depth>{Depth::zero};
    if (s == "1") return std::optional<Depth>{Depth::one};
    if (util::iequals(s, "infinity")) return std::optional<Depth>{Depth::infinity};
    return make_error_code(DavError::bad_request);
}

} // namespace webdav

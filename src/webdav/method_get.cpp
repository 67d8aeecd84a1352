// GET and HEAD (RFC 9110 §9.3.1, §9.3.2) with conditional requests and byte ranges
// (RFC 9110 §14).
#include "methods.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <charconv>

namespace webdav {

namespace {

// Multipart answers use this fixed boundary on purpose: clients have been seen to
// depend on it, so it must not be made random.
constexpr std::string_view boundary = "BOUNDARY";

// The multipart/byteranges body (RFC 9110 §14.6): part heads as fixed texts,
// each followed by its range of the file.
class ByteRangesSource final : public util::BodySource {
public:
    // Either a text to send or a range of the file, told apart by whether text is empty.
    struct Piece {
        std::string text;
        std::uint64_t offset = 0, length = 0;   // a file range when text is empty
    };

    ByteRangesSource(std::shared_ptr<FileReader> file, std::vector<Piece> pieces)
        : file_(std::move(file)), pieces_(std::move(pieces)) {}

    // Serves from one piece per call, so a read may return less than the buffer holds even in
    // mid-body. Returns zero once the pieces are used up.
    boost::system::result<std::size_t> read(std::span<char> buf) override {
        while (index_ < pieces_.size()) {
            auto& p = pieces_[index_];
            std::uint64_t size = p.text.empty() ? p.length : p.text.size();
            // Moves on when the current piece is spent, which also passes over a piece of length
            // zero.
            if (pos_ >= size) {
                ++index_;
                pos_ = 0;
                continue;
            }
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - pos_));
            if (!p.text.empty()) {
                std::copy_n(p.text.data() + pos_, want, buf.data());
                pos_ += want;
                return want;
            }
            auto n = file_->read_at(p.offset + pos_, buf.first(want));
            if (!n) return n.error();
            // The file ended before the range did. The length was already announced in the
            // headers, so the body cannot simply stop short; it fails instead.
            if (*n == 0) return make_error_code(StorageError::io_error);
            // Advances by what was really read, so a short read from the file is continued by the
            // next call.
            pos_ += *n;
            return *n;
        }
        return std::size_t{0};
    }

private:
    std::shared_ptr<FileReader> file_;
    std::vector<Piece> pieces_;
    std::size_t index_ = 0;
    std::uint64_t pos_ = 0;
};

// Accepts digits only, and the whole text must be used: "12x", "+5", an empty text and a number
// beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

} // namespace

// The result has three meanings for get_or_head: no value means the header is ignored and the file
// sent whole; an empty list means it was well formed but nothing in it can be served, hence 416;
// otherwise the ranges lie within the file, both ends included. One malformed item voids the whole
// header.
std::optional<std::vector<ByteRange>> parse_range(std::string_view value, std::uint64_t size) {
    value = util::trim(value);
    auto eq = value.find('=');
    if (eq == std::string_view::npos || !util::iequals(util::trim(value.substr(0, eq)), "bytes")) return std::nullopt;
    std::vector<ByteRange> out;
    bool any = false;
    std::string_view rest = value.substr(eq + 1);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = util::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Empty list items, as in "0-1,,4-5", are skipped and do not count as ranges. A header
        // with nothing else is ignored.
        if (item.empty()) continue;
        auto dash = item.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto a = util::trim(item.substr(0, dash));
        auto b = util::trim(item.substr(dash + 1));
        // Set before the bounds are checked, so that an item outside the file still leads to 416
        // and not to the whole file.
        any = true;
        if (a.empty()) {
            // Suffix range: the last n bytes.
            auto n = parse_number(b);
            if (!n) return std::nullopt;
            if (*n == 0 || size == 0) continue;
            // A suffix longer than the file means all of it. For 1000 bytes, "-200" gives 800 to
            // 999 and "-5000" gives 0 to 999.
            std::uint64_t len = std::min(*n, size);
            out.push_back({size - len, size - 1});
            continue;
        }
        auto first = parse_number(a);
        if (!first) return std::nullopt;
        // The last byte of the file serves for an open end such as "500-" and as the upper limit
        // for a given one: with 1000 bytes, "900-2000" becomes 900 to 999. Size zero is handled
        // apart to keep the subtraction from wrapping.
        std::uint64_t last = size == 0 ? 0 : size - 1;
        if (!b.empty()) {
            auto l = parse_number(b);
            if (!l || *l < *first) return std::nullopt;
            last = std::min(*l, last);
        }
        // A range starting past the end is dropped, while others in the same header may still be
        // served. For an empty file this drops each one that gives a first byte.
        if (*first >= size) continue;
        out.push_back({*first, last});
    }
    if (!any) return std::nullopt;
    return out;
}

// Merges ranges that overlap or touch, yet keeps the order of the request. "20-29,0-9,5-15"
// becomes 20-29, then 0-15: the merged group was first asked for in second place. Expects ranges
// as parse_range gives them, with last below the file size, so that last + 1 cannot overflow.
void coalesce_ranges(std::vector<ByteRange>& ranges) {
    if (ranges.size() < 2) return;
    // Visit the ranges by their first byte; a range that starts at most one byte
    // past the end of the current group joins it.
    std::vector<std::size_t> by_start(ranges.size());
    for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
    // Sorts indexes and not the ranges themselves, because the original positions are needed
    // afterwards.
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](std::size_t a, std::size_t b) { return ranges[a].first < ranges[b].first; });
    struct Group {
        std::size_t position;   // the earliest place one of its members was asked for
        ByteRange range;
    };
    std::vector<Group> groups;
    for (std::size_t i : by_start) {
        auto const& r = ranges[i];
        if (!groups.empty() && r.first <= groups.back().range.last + 1) {
            auto& g = groups.back();
            // The maximum matters when a range lies inside the group: 10-19 after 0-99 must not
            // shorten it.
            g.range.last = std::max(g.range.last, r.last);
            g.position = std::min(g.position, i);
            continue;
        }
        groups.push_back({i, r});
    }
    // Back to the order of the request. Positions differ between groups, since each index belongs
    // to just one.
    std::sort(groups.begin(), groups.end(), [](Group const& a, Group const& b) { return a.position < b.position; });
    ranges.clear();
    for (auto const& g : groups) ranges.push_back(g.range);
}

boost::asio::awaitable<Response> get_or_head(Context& ctx, bool head) {
    // "/remote.php/webdav/" answers an empty 200 to GET whatever exists there, so
    // clients probing for that layout find an answer.
    if (!head && ctx.path.trailing_slash && ctx.path.segments.size() == 2 && ctx.path.segments[0] == "remote.php" &&
        ctx.path.segments[1] == "webdav") {
        Response r;
        r.status = 200;
        r.headers.set("Content-Length", "0");
        r.headers.set("Accept-Ranges", "bytes");
        co_return r;
    }

    auto st = ctx.storage.stat(ctx.path.relative());
    if (!st) co_return failure_response(st.error());
    if (st->is_directory()) {
        // Redirects to the same path with a slash at the end.
        if (!ctx.path.trailing_slash) {
            Response r = status_response(302);
            r.headers.set("Location", ctx.href(ctx.path, true));
            co_return r;
        }
        // No listing page for collections.
        co_return failure_response(make_error_code(DavError::collection_get));
    }

    auto opened = ctx.storage.open_read(ctx.path.relative());
    if (!opened) co_return failure_response(opened.error());
    // Shared, because the body that streams the file is used after this function has returned its
    // response.
    std::shared_ptr<FileReader> file = std::move(*opened);
    // From here on the Stat of the opened reader counts, not the earlier one by path. The file may
    // have been replaced between the two calls, and tag, length and ranges must describe the bytes
    // that will be sent.
    Stat const& fst = file->stat();
    std::string tag = etag(fst);
    std::string modified = http_date(fst.mtime);
    std::string type = content_type_for(ctx.path.name());

    if (auto refusal = check_preconditions(ctx, fst, true)) {
        Response r = status_response(*refusal);
        if (*refusal == 304) {
            // A 304 has no body, so the length set for a status answer is taken off; the
            // validators let the client refresh its stored copy.
            r.headers.erase("Content-Length");
            r.headers.set("etag", tag);
            r.headers.set("last-modified", modified);
        }
        co_return r;
    }

    Response r;
    r.headers.set("Content-Type", type);
    r.headers.set("etag", tag);
    r.headers.set("last-modified", modified);
    r.headers.set("Accept-Ranges", "bytes");

    // Byte ranges, for GET only, unless If-Range says the client's copy is stale.
    std::optional<std::vector<ByteRange>> ranges;
    if (auto range = ctx.header("range"); range && !head) {
        bool apply = true;
        if (auto if_range = ctx.header("if-range")) {
            std::string_view v = util::trim(*if_range);
            if (v.starts_with("\"") || v.starts_with("W/"))
                apply = v == tag;   // strong comparison: a weak tag never matches
            else
                apply = v == modified;
        }
        if (apply) ranges = parse_range(*range, fst.size);
        // Overlapping and touching ranges are served once; too many ranges are not
        // served at all, so that no answer grows past the representation by much.
        if (ranges) {
            // Counted before merging, so a request with too many items is answered with the whole
            // file even if they would merge into one.
            bool too_many = ranges->size() > max_ranges;
            coalesce_ranges(*ranges);
            if (too_many || ranges->size() > max_ranges) ranges.reset();
        }
    }

    // The header was valid but no range lies within the file. The answer tells the client the
    // actual size.
    if (ranges && ranges->empty()) {
        Response bad = status_response(416);
        bad.headers.set("Content-Range", "bytes */" + std::to_string(fst.size));
        co_return bad;
    }

    if (ranges && ranges->size() == 1) {
        auto const& rg = ranges->front();
        // Both ends are included, hence the one more: 0 to 499 is 500 bytes.
        std::uint64_t len = rg.last - rg.first + 1;
        r.status = 206;
        r.headers.set("Content-Range", "bytes " + std::to_string(rg.first) + "-" + std::to_string(rg.last) + "/" +
                                           std::to_string(fst.size));
        r.headers.set("Content-Length", std::to_string(len));
        r.stream = file_body(file, rg.first, len);
        r.stream_length = len;
        co_return r;
    }

    // Two or more ranges are left here. Each becomes a text piece with the part's head and a file
    // piece with its bytes, and total adds up the same pieces, so that Content-Length matches what
    // ByteRangesSource sends.
    if (ranges) {
        std::vector<ByteRangesSource::Piece> pieces;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            auto const& rg = (*ranges)[i];
            // The line break before a boundary ends the previous part's bytes, so the first part
            // goes without one.
            std::string head_text = i == 0 ? std::string{} : std::string("\r\n");
            head_text += "--" + std::string(boundary) + "\r\nContent-Type: " + type + "\r\nContent-Range: bytes " +
                         std::to_string(rg.first) + "-" + std::to_string(rg.last) + "/" + std::to_string(fst.size) +
                         "\r\n\r\n";
            total += head_text.size() + (rg.last - rg.first + 1);
            pieces.push_back({std::move(head_text), 0, 0});
            pieces.push_back({std::string{}, rg.first, rg.last - rg.first + 1});
        }
        // The closing boundary, 16 bytes with its line breaks, counts towards the length as well.
        std::string tail = "\r\n--" + std::string(boundary) + "--\r\n";
        total += tail.size();
        pieces.push_back({std::move(tail), 0, 0});
        r.status = 206;
        // Replaces the file's own type set above, which now stands in the head of each part.
        r.headers.set("Content-Type", "multipart/byteranges; boundary=" + std::string(boundary));
        r.headers.set("Content-Length", std::to_string(total));
        r.stream = std::make_unique<ByteRangesSource>(file, std::move(pieces));
        r.stream_length = total;
        co_return r;
    }

    // HEAD announces the length that GET would send but gets no stream.
    r.headers.set("Content-Length", std::to_string(fst.size));
    if (!head) {
        r.stream = file_body(file, 0, fst.size);
        r.stream_length = fst.size;
    }
    co_return r;
}

} // namespace webdav

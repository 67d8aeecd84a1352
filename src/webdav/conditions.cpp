// Preconditions: the RFC 9110 conditional headers and the WebDAV "If" header.
#include "methods.hpp"

#include "util/text.hpp"

namespace webdav {

namespace {

// Reads one entity tag at the start of s and advances past it.
std::optional<EntityTag> take_tag(std::string_view& s) {
    EntityTag tag;
    if (s.starts_with("W/")) {
        tag.weak = true;
        s.remove_prefix(2);
    }
    if (s.empty() || s.front() != '"') return std::nullopt;
    auto close = s.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    tag.opaque = std::string(s.substr(0, close + 1));
    s.remove_prefix(close + 1);
    return tag;
}

bool strong_match(EntityTag const& a, std::string const& current) { return !a.weak && a.opaque == current; }
bool weak_match(EntityTag const& a, std::string const& current) { return a.opaque == current; }

std::chrono::sys_seconds seconds_of(FileTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

} // namespace

std::optional<TagList> parse_tag_list(std::string_view value) {
    TagList out;
    std::string_view s = util::trim(value);
    if (s == "*") {
        out.any = true;
        return out;
    }
    for (;;) {
        s = util::trim(s);
        // Empty list elements are allowed (RFC 9110 §5.6.1).
        if (!s.empty() && s.front() == ',') {
            s.remove_prefix(1);
            continue;
        }
        if (s.empty()) break;
        auto tag = take_tag(s);
        if (!tag) return std::nullopt;
        out.tags.push_back(std::move(*tag));
        s = util::trim(s);
        if (!s.empty() && s.front() != ',') return std::nullopt;
    }
    if (out.tags.empty()) return std::nullopt;
    return out;
}

std::optional<unsigned> check_preconditions(Context const& ctx, std::optional<Stat> const& st, bool get_or_head) {
    // The current tag, formatted only when a header compares with it.
    std::string current;
    auto if_match = ctx.header("if-match");
    auto if_none_match = ctx.header("if-none-match");
    if (st && (if_match || if_none_match)) current = etag(*st);
    // Step 1: If-Match.
    if (auto v = if_match) {
        auto list = parse_tag_list(*v);
        if (!st || !list) return 412u;
        bool ok = list->any;
        for (auto const& t : list->tags) ok = ok || strong_match(t, current);
        if (!ok) return 412u;
    } else if (auto v = ctx.header("if-unmodified-since")) {
        // Step 2: If-Unmodified-Since, only without If-Match; an invalid date is ignored.
        auto date = parse_http_date(*v);
        if (date && st && seconds_of(st->mtime) > *date) return 412u;
    }
    // Step 3: If-None-Match.
    if (auto v = if_none_match) {
        auto list = parse_tag_list(*v);
        if (!list) return std::nullopt;
        bool match = st && list->any;
        for (auto const& t : list->tags) match = match || (st && weak_match(t, current));
        if (match) return get_or_head ? 304u : 412u;
    } else if (get_or_head) {
        // Step 4: If-Modified-Since, only for GET and HEAD without If-None-Match.
        if (auto v = ctx.header("if-modified-since")) {
            auto date = parse_http_date(*v);
            if (date && st && seconds_of(st->mtime) <= *date) return 304u;
        }
    }
    return std::nullopt;
}

namespace {

// One condition of an If list (RFC 4918 §10.4.2).
struct Condition {
    bool negated = false;
    bool is_tag = false;
    std::string value;   // the state token without "<>" or the entity tag with quotes
};

struct IfList {
    std::optional<std::string> resource;   // the tag (a URL), for tagged lists
    std::vector<Condition> conditions;
};

Result<std::vector<IfList>> parse_if(std::string_view s) {
    std::vector<IfList> lists;
    std::optional<std::string> tag;
    bool tagged = false, seen = false;
    for (;;) {
        s = util::trim(s);
        if (s.empty()) break;
        if (s.front() == '<') {
            // A resource tag: applies to the lists that follow.
            auto end = s.find('>');
            if (end == std::string_view::npos) return make_error_code(DavError::bad_request);
            if (seen && !tagged) return make_error_code(DavError::bad_request);
            tagged = true;
            tag = std::string(s.substr(1, end - 1));
            s.remove_prefix(end + 1);
            s = util::trim(s);
            if (s.empty() || s.front() != '(') return make_error_code(DavError::bad_request);
            continue;
        }
        if (s.front() != '(') return make_error_code(DavError::bad_request);
        seen = true;
        s.remove_prefix(1);
        IfList list;
        list.resource = tag;
        for (;;) {
            s = util::trim(s);
            if (s.empty()) return make_error_code(DavError::bad_request);
            if (s.front() == ')') {
                s.remove_prefix(1);
                break;
            }
            Condition c;
            if (s.size() >= 3 && util::iequals(s.substr(0, 3), "not")) {
                c.negated = true;
                s.remove_prefix(3);
                s = util::trim(s);
            }
            if (s.empty()) return make_error_code(DavError::bad_request);
            if (s.front() == '<') {
                auto end = s.find('>');
                if (end == std::string_view::npos) return make_error_code(DavError::bad_request);
                c.value = std::string(s.substr(1, end - 1));
                s.remove_prefix(end + 1);
            } else if (s.front() == '[') {
                auto end = s.find(']');
                if (end == std::string_view::npos) return make_error_code(DavError::bad_request);
                std::string_view inner = util::trim(s.substr(1, end - 1));
                auto t = take_tag(inner);
                if (!t || !util::trim(inner).empty()) return make_error_code(DavError::bad_request);
                c.is_tag = true;
                c.value = t->opaque;
                s.remove_prefix(end + 1);
            } else {
                return make_error_code(DavError::bad_request);
            }
            list.conditions.push_back(std::move(c));
        }
        if (list.conditions.empty()) return make_error_code(DavError::bad_request);
        lists.push_back(std::move(list));
    }
    if (lists.empty()) return make_error_code(DavError::bad_request);
    return lists;
}

} // namespace

Result<bool> evaluate_if_header(Context const& ctx) {
    auto header = ctx.header("if");
    if (!header) return true;
    auto lists = parse_if(*header);
    if (!lists) return Result<bool>(boost::system::in_place_error, lists.error());
    auto host = ctx.header("host").value_or("");
    for (auto const& list : *lists) {
        // The resource the list is about: the tagged one, or the request's.
        std::optional<std::string> current;
        ResourcePath path = ctx.path;
        if (list.resource) {
            auto p = resolve_destination(*list.resource, host, ctx.prefix());
            // A list about a resource outside this mount cannot hold.
            if (!p) continue;
            path = *p;
        }
        if (auto st = ctx.storage.stat(path.relative())) current = etag(*st);
        bool holds = true;
        for (auto const& c : list.conditions) {
            bool match;
            if (c.is_tag) {
                match = current && c.value == *current;
            } else {
                // RFC 4918 §10.4.8: "DAV:no-lock" never matches a lock; any other token
                // is taken as held, since locks are granted without being kept.
                match = c.value != "DAV:no-lock";
            }
            if (match == c.negated) {
                holds = false;
                break;
            }
        }
        if (holds) return true;
    }
    return false;
}

} // namespace webdav

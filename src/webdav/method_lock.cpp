// LOCK and UNLOCK (RFC 4918 §9.10, §9.11) with fake locks: every lock is granted
// and nothing is remembered. The token carries the lock's depth and scope in its
// last two fields, so that a refresh can report them without any stored state.
#include "properties.hpp"
#include "util/text.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <charconv>

namespace webdav {

namespace {

constexpr std::string_view token_scheme = "opaquetoken:";
// Longest timeout granted, in seconds; also the answer to "Infinite" or none.
constexpr std::uint64_t max_timeout = 120;

struct LockKind {
    bool shared = false;
    bool infinite = true;
};

// "opaquetoken:" + random UUID + "/" + I|0 + "/" + S|E.
std::string new_token(LockKind kind) {
    thread_local boost::uuids::random_generator generate;
    std::string t(token_scheme);
    t += boost::uuids::to_string(generate());
    t += kind.infinite ? "/I" : "/0";
    t += kind.shared ? "/S" : "/E";
    return t;
}

// Depth and scope read back from a token's last two fields.
std::optional<LockKind> kind_from_token(std::string_view token) {
    if (!token.starts_with(token_scheme) || token.size() < token_scheme.size() + 4) return std::nullopt;
    auto tail = token.substr(token.size() - 4);
    if (tail[0] != '/' || tail[2] != '/') return std::nullopt;
    if (tail[1] != 'I' && tail[1] != '0') return std::nullopt;
    if (tail[3] != 'S' && tail[3] != 'E') return std::nullopt;
    return LockKind{tail[3] == 'S', tail[1] == 'I'};
}

// The lock tokens of an If header (RFC 4918 §10.4): the Coded-URLs inside the
// parenthesised lists; resource tags outside them are skipped.
std::vector<std::string_view> if_tokens(std::string_view value) {
    std::vector<std::string_view> out;
    int depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '(') ++depth;
        else if (c == ')') depth = std::max(0, depth - 1);
        else if (c == '[') {
            // An entity tag may hold "<" or ">"; skip it whole.
            auto end = value.find(']', i);
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '<') {
            auto end = value.find('>', i);
            if (end == std::string_view::npos) break;
            if (depth > 0) out.push_back(value.substr(i + 1, end - i - 1));
            i = end;
        }
    }
    return out;
}

// The Timeout header (RFC 4918 §10.7): the first value understood, capped.
std::uint64_t granted_timeout(std::optional<std::string_view> header) {
    if (!header) return max_timeout;
    std::string_view rest = *header;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        auto item = util::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (util::iequals(item, "Infinite")) return max_timeout;
        constexpr std::string_view second = "Second-";
        if (item.size() > second.size() && util::iequals(item.substr(0, second.size()), second)) {
            auto digits = item.substr(second.size());
            if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc::result_out_of_range) return max_timeout;
            if (ec != std::errc{}) continue;
            return std::min(n, max_timeout);
        }
    }
    return max_timeout;
}

// Reads the lockinfo element (RFC 4918 §14.11).
Result<LockKind> parse_lockinfo(xml::Element const& info, bool infinite) {
    if (!info.is(xml::dav_ns, "lockinfo")) return make_error_code(DavError::bad_xml);
    auto const* scope = info.find(xml::dav_ns, "lockscope");
    auto const* type = info.find(xml::dav_ns, "locktype");
    if (!scope || !type || !type->find(xml::dav_ns, "write")) return make_error_code(DavError::bad_xml);
    LockKind kind;
    kind.infinite = infinite;
    if (scope->find(xml::dav_ns, "shared")) kind.shared = true;
    else if (!scope->find(xml::dav_ns, "exclusive")) return make_error_code(DavError::bad_xml);
    return kind;
}

// The body of a successful LOCK (RFC 4918 §9.10.1): D:prop with the lock discovery.
std::string lock_body(LockKind kind, xml::Element const* owner, std::uint64_t timeout, std::string_view token,
                      std::string_view root_href) {
    // The owner's namespaces are declared once, on the document element.
    xml::Namespaces namespaces;
    if (owner) namespaces.add_all(*owner);
    xml::Writer w(1024, &namespaces);
    auto const dav = xml::dav_ns;
    w.start(dav, "lockdiscovery");
    w.start(dav, "activelock");
    w.start(dav, "locktype");
    w.empty(dav, "write");
    w.end();
    w.start(dav, "lockscope");
    w.empty(dav, kind.shared ? "shared" : "exclusive");
    w.end();
    w.text_element(dav, "depth", kind.infinite ? "infinity" : "0");
    if (owner) w.copy(*owner);
    w.text_element(dav, "timeout", "Second-" + std::to_string(timeout));
    w.start(dav, "locktoken");
    w.text_element(dav, "href", token);
    w.end();
    w.start(dav, "lockroot");
    w.text_element(dav, "href", root_href);
    w.end();
    w.end();
    w.end();
    w.newline();
    return w.finish("prop");
}

Response lock_response(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.set("Content-Type", "application/xml; charset=utf-8");
    r.headers.set("Content-Length", std::to_string(body.size()));
    r.body = std::move(body);
    return r;
}

} // namespace

boost::asio::awaitable<Response> lock(Context& ctx) {
    // Depth 0 or infinity (the default); RFC 4918 §9.10.3 allows no other.
    auto depth = parse_depth(ctx);
    if (!depth) co_return failure_response(depth.error());
    if (*depth == Depth::one) co_return failure_response(DavError::bad_request);
    bool infinite = depth->value_or(Depth::infinity) == Depth::infinity;

    auto body = co_await read_xml_body(ctx);
    if (!body) co_return failure_response(body.error());
    std::uint64_t timeout = granted_timeout(ctx.header("timeout"));

    if (!*body) {
        // A refresh (RFC 4918 §9.10.2): the token comes in the If header; depth and
        // scope are read back from it, since nothing was stored.
        auto if_header = ctx.header("if");
        if (!if_header) co_return failure_response(DavError::bad_request);
        auto tokens = if_tokens(*if_header);
        std::optional<LockKind> kind;
        std::string_view token;
        for (auto t : tokens) {
            if ((kind = kind_from_token(t))) {
                token = t;
                break;
            }
        }
        if (!kind) co_return status_response(412);
        auto st = ctx.storage.stat(ctx.path.relative());
        bool collection = st ? st->is_directory() : ctx.path.trailing_slash;
        co_return lock_response(200, lock_body(*kind, nullptr, timeout, token, ctx.href(ctx.path, collection)));
    }

    auto kind = parse_lockinfo(**body, infinite);
    if (!kind) co_return failure_response(kind.error());
    auto const* owner = (*body)->find(xml::dav_ns, "owner");

    // An unmapped URL gets an empty file (RFC 4918 §9.10.4), so that clients that
    // lock before they write can go on; a missing parent is a conflict.
    unsigned status = 200;
    bool collection = false;
    auto st = ctx.storage.stat(ctx.path.relative());
    if (st) {
        collection = st->is_directory();
    } else if (st.error() == StorageError::not_found) {
        auto stream = ctx.storage.open_write(ctx.path.relative());
        if (!stream) {
            if (stream.error() == StorageError::not_found) co_return status_response(409);
            co_return failure_response(stream.error());
        }
        auto done = (*stream)->commit();
        if (!done) co_return failure_response(done.error());
        status = 201;
    } else {
        co_return failure_response(st.error());
    }

    auto token = new_token(*kind);
    auto r = lock_response(status, lock_body(*kind, owner, timeout, token, ctx.href(ctx.path, collection)));
    r.headers.set("Lock-Token", "<" + token + ">");
    co_return r;
}

boost::asio::awaitable<Response> unlock(Context& ctx) {
    // Nothing is held, so there is nothing to release: always 204.
    Response r;
    r.status = 204;
    co_return r;
}

} // namespace webdav

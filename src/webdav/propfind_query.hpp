#pragma once
// Internal to the engine: what a PROPFIND asks for (RFC 4918 §14.20) and the
// response elements that answer it, shared by the one-resource answer and the
// streamed listing.
#include "properties.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav::propfind_answer {

enum class Mode { allprop, propname, prop };

struct NamedProperty {
    std::string ns;
    std::string name;
    LiveProperty const* row;   // null for a property the engine does not know
};

struct Query {
    Mode mode = Mode::allprop;
    std::vector<NamedProperty> named;   // the prop list, or allprop's include list
    xml::Namespaces namespaces;         // of the names in it, declared on the multistatus
};

// Reads the propfind element (RFC 4918 §14.20); an empty body means allprop.
Result<Query> parse_query(std::optional<xml::Element> const& body);

// What a response element is made of besides the resource: the query and what the
// request said of its client. Owned, so that a listing can outlive the request.
struct Rendering {
    Query query;
    std::string prefix;
    bool microsoft = false;
};

// Rough size of one response element, to reserve the buffer once.
constexpr std::size_t bytes_per_response = 900;

// The response elements of a multistatus for one query.
class ResponseBuilder {
public:
    // Reserves room for the answer's bytes at once.
    ResponseBuilder(Rendering const& r, std::size_t reserve) : r_(r), q_(r.query), ms_(reserve, &r.query.namespaces) {
        declare(ms_, r_);
    }
    // Writes into buffer (emptied first), keeping the room it already has.
    ResponseBuilder(Rendering const& r, std::string buffer)
        : r_(r), q_(r.query), ms_(std::move(buffer), &r.query.namespaces) {
        declare(ms_, r_);
    }

    void add(ResourcePath const& path, Stat const& st) { add(path.href(r_.prefix, st.is_directory()), path.name(), st); }
    // A resource by its href (already encoded) and its last segment.
    void add(std::string_view href, std::string_view name, Stat const& st);

    // The whole document.
    std::string finish() { return ms_.finish(); }
    // The responses added so far, without the document around them.
    std::string take_body() { return std::move(ms_.finish_pieces({})[1]); }
    // The document as pieces: the declaration with the root's start tag, the
    // responses added since the last call, and the root's end tag. The builder is
    // left empty, its declarations kept.
    std::vector<std::string> take_pieces() {
        auto pieces = ms_.finish_pieces({});
        declare(ms_, r_);
        return pieces;
    }

private:
    // The fixed namespaces a query's answers use, whatever resources they describe
    // (every named property appears, found or not): the root declares them before
    // the first response is written.
    static void declare(xml::Multistatus& ms, Rendering const& r);

    Rendering const& r_;
    Query const& q_;
    xml::Multistatus ms_;
    std::vector<NamedProperty const*> missing_;
};

} // namespace webdav::propfind_answer

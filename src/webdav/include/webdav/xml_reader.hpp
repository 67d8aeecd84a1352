#pragma once
// Request bodies of PROPFIND, PROPPATCH and LOCK, read with expat into a small
// namespace-aware tree. Refuses what a WebDAV body never needs and an attacker
// might send: document type declarations, entity declarations, deep nesting and
// huge bodies.
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace webdav::xml {

// Largest body parse accepts, in bytes (the engine stops reading there too).
constexpr std::size_t body_limit = 1024 * 1024;
// Deepest element nesting accepted (the root element is depth 1).
constexpr std::size_t depth_limit = 64;

enum class XmlError {
    body_too_large = 1,     // more than body_limit bytes
    malformed,              // not well-formed XML, or no element at all
    forbidden_declaration,  // DOCTYPE, entity declaration or external entity
    too_deep,               // nesting beyond depth_limit
    not_utf8,               // body bytes are not valid UTF-8
};

boost::system::error_category const& xml_category() noexcept;

inline boost::system::error_code make_error_code(XmlError e) noexcept {
    return {static_cast<int>(e), xml_category()};
}

struct Attribute {
    std::string ns;     // namespace URI, empty when none
    std::string name;   // local name
    std::string value;
};

// One node of the tree. An element has a non-empty name; a text node (character
// data between elements, kept in order for verbatim copies) has an empty name
// and only `text`.
struct Element {
    std::string ns;                  // namespace URI, empty when none
    std::string name;                // local name; empty for a text node
    std::vector<Attribute> attributes;
    std::string text;                // text node: its data; element: all direct text, concatenated
    std::vector<Element> children;   // elements and text nodes, in document order

    bool is_text() const noexcept { return name.empty(); }
    bool is(std::string_view ns_uri, std::string_view local) const noexcept {
        return !is_text() && name == local && ns == ns_uri;
    }
    // The first child element with that namespace and local name, or null.
    Element const* find(std::string_view ns_uri, std::string_view local) const noexcept;
    // The child elements (text nodes skipped), in order.
    std::vector<Element const*> elements() const;
};

// Parses a complete body. Fails with XmlError: not_utf8 when the bytes are not
// UTF-8, forbidden_declaration for a DOCTYPE or entity declaration (nothing is
// expanded), too_deep past depth_limit, malformed otherwise. Thread-safe.
boost::system::result<Element> parse(std::string_view body);

// As parse, but an empty body, or one of white space only, gives nullopt (for
// PROPFIND an empty body means allprop; for LOCK it means a refresh).
boost::system::result<std::optional<Element>> parse_body(std::string_view body);

} // namespace webdav::xml

namespace boost::system {
template <>
struct is_error_code_enum<webdav::xml::XmlError> : std::true_type {};
} // namespace boost::system

#pragma once
// Internal to the engine: the live-property table that PROPFIND walks and PROPPATCH
// consults, and the XML request-body reading shared by PROPFIND, PROPPATCH and LOCK.
#include "methods.hpp"
#include "webdav/xml_reader.hpp"
#include "webdav/xml_writer.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace webdav {

// What a property is computed from: the resource's name (last path segment) and
// its status.
struct PropertyTarget {
    std::string_view name;
    Stat const& stat;
};

struct LiveProperty;

// Appends the whole property element with its value to a writer's markup
// (xml::Writer::markup): every live property is in a namespace with a fixed
// prefix, which the document declares for the rows it may write.
using PropertyWriter = void (*)(std::string& out, LiveProperty const& row, PropertyTarget const& t);
// Whether the resource has a value for the property (404 in the multistatus when not).
using PropertyPresent = bool (*)(PropertyTarget const& t);

struct LiveProperty {
    std::string_view ns;
    std::string_view name;
    std::string_view open;         // "<P:name>", P the namespace's fixed prefix
    std::string_view close;        // "</P:name>"
    int allprop_place;             // position in the allprop set, -1 when not in it
    bool microsoft_only;           // in allprop only for "Microsoft" user agents
    int propname_place;            // position in the propname set, -1 when not in it
    PropertyPresent present;       // null: never computed (always 404)
    PropertyWriter write;          // null when present is null
};

// Every live property the engine knows.
std::span<LiveProperty const> live_properties();

// The row for a property name, or null for an unknown (dead) property.
LiveProperty const* find_live_property(std::string_view ns, std::string_view name);

// The allprop set in its fixed order; the Win32 names are added at the end for
// "Microsoft" clients.
std::span<LiveProperty const* const> allprop_set(bool microsoft);
// The propname set in its fixed order.
std::span<LiveProperty const* const> propname_set();

// Reads and parses the request body as XML (RFC 4918 §8.3): nullopt for an empty
// body; DavError::too_large, not_utf8 or bad_xml (or transport) on failure.
boost::asio::awaitable<Result<std::optional<xml::Element>>> read_xml_body(Context& ctx);

} // namespace webdav

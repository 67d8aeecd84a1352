#pragma once
// The one writer of the engine's XML answers. Every text and attribute value goes
// through one escaping function; namespace prefixes are fixed for the namespaces
// the engine knows ("D", "Z", "A") and generated, declared where used, for any other.
#include "webdav/xml_reader.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace webdav::xml {

inline constexpr std::string_view dav_ns = "DAV:";
inline constexpr std::string_view ms_ns = "urn:schemas-microsoft-com:";
inline constexpr std::string_view apache_ns = "http://apache.org/dav/props/";

// Appends s as character data: "&", "<", ">" escaped, "\r" as a character
// reference so that it survives end-of-line normalisation.
void append_text(std::string& out, std::string_view s);
// Appends s as an attribute value in double quotes' content: as text, plus '"',
// and tab / line feed / carriage return as character references.
void append_attribute(std::string& out, std::string_view s);

// "HTTP/1.1 <code> <reason>", as D:status carries it.
std::string status_line(unsigned status);

// Markup written once and copied where needed, with the fixed namespaces it uses.
struct Fragment {
    std::string text;
    bool used_ms = false;
    bool used_apache = false;
};

// Writes elements into a body; the document element is added by finish.
class Writer {
public:
    explicit Writer(std::size_t reserve = 0);
    // Writes into buffer (emptied first), keeping the room it already has.
    explicit Writer(std::string buffer);

    // <P:name ...> with the attributes given (values escaped).
    void start(std::string_view ns, std::string_view name, std::span<Attribute const> attributes = {});
    // Closes the innermost open element.
    void end();
    // <P:name/>
    void empty(std::string_view ns, std::string_view name);
    // Character data, escaped.
    void text(std::string_view s);
    // <P:name>text</P:name>
    void text_element(std::string_view ns, std::string_view name, std::string_view s);
    // A parsed element with its attributes, text and descendants, namespaces kept.
    void copy(Element const& element);
    // What was written so far, every element closed, as a fragment; the writer is
    // left empty.
    Fragment take_fragment();
    // Appends a fragment as if its elements were written here.
    void fragment(Fragment const& f);
    // A line break between blocks (readability only).
    void newline() { body_.push_back('\n'); }
    // Bytes written into the body so far.
    std::size_t size() const { return body_.size(); }
    // Has the root declare ns, one of the fixed namespaces, whether or not an
    // element of it is written: a document sent in pieces declares on its root,
    // before the first piece, what every later piece may use.
    void declare(std::string_view ns);

    // The complete document: the XML declaration line, then <D:root> in "DAV:"
    // declaring "D", and "Z" and "A" only when an element of theirs was written,
    // the body, and the end tag. The writer is empty afterwards.
    std::string finish(std::string_view root_name);
    // The same document as pieces to be sent one after another, not joined: the
    // declaration and root start tag, this writer's body, the bodies of parts in
    // order (each written as if it followed here, for example on another thread),
    // and the end tag. The root declares what any piece used. All are left empty.
    std::vector<std::string> finish_pieces(std::string_view root_name, std::span<Writer* const> parts);

private:
    // Closes what is open and forgets the scopes, keeping the body.
    void close_all();
    // The declaration line and the root start tag for what was used.
    std::string document_start(std::string_view root_name, bool used_ms, bool used_apache) const;

    struct Scope {
        std::size_t name_pos;   // where the qualified name stands in body_
        std::size_t name_len;
        std::size_t declared;   // generated declarations in scope before it
    };
    struct Declaration {
        std::string prefix;
        std::string uri;
    };

    // Appends the prefix and ":" for a namespace with a fixed prefix (or none) and
    // returns true; false, appending nothing, for any other namespace.
    bool append_fixed_prefix(std::string_view ns);
    // Appends the prefix for ns and ":" to body_ (nothing for no namespace). An
    // unknown namespace not in scope yet gets a generated prefix, whose declaration
    // goes to pending_ for the start tag being written.
    void append_prefix(std::string_view ns);
    // Writes "<qname attributes declarations" and opens its scope.
    void open_tag(std::string_view ns, std::string_view name, std::span<Attribute const> attributes);

    std::string body_;
    std::string pending_;
    std::vector<Scope> open_;
    std::vector<Declaration> declared_;
    bool used_ms_ = false;
    bool used_apache_ = false;
};

// A D:multistatus answer (RFC 4918 §13), written in one pass.
class Multistatus {
public:
    explicit Multistatus(std::size_t reserve = 0) : w_(reserve) {}
    explicit Multistatus(std::string buffer) : w_(std::move(buffer)) {}

    Writer& writer() { return w_; }
    // Writer::declare.
    void declare(std::string_view ns) { w_.declare(ns); }

    // <D:response><D:href>href</D:href>; href is already percent-encoded.
    void begin_response(std::string_view href);
    // <D:propstat><D:prop>
    void begin_propstat();
    // </D:prop><D:status>...</D:status></D:propstat>
    void end_propstat(unsigned status);
    // <D:status> directly in a response (for a resource without properties).
    void status(unsigned status);
    // </D:response>
    void end_response();
    std::string finish() { return w_.finish("multistatus"); }
    // The answer in pieces, parts' responses after this one's (Writer::finish_pieces).
    std::vector<std::string> finish_pieces(std::span<Multistatus* const> parts);

private:
    Writer w_;
};

// The 403 body for a PROPFIND of infinite depth (RFC 4918 §9.1): the declaration,
// D:error and its empty D:propfind-finite-depth, each on its own line.
std::string propfind_finite_depth_body();

} // namespace webdav::xml

#pragma once
// The one writer of the engine's XML answers. Every text and attribute value goes
// through one escaping function; namespace prefixes are fixed for the namespaces
// the engine knows ("D", "Z", "A"), taken from a Namespaces set collected from the
// request and declared on the document element for the namespaces it echoes, and
// generated, declared where used, for any other.
#include "webdav/xml_reader.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// The same, appended to out.
void append_status_line(std::string& out, unsigned status);

// The namespaces an answer echoes from its request (property names, a lock
// owner), each with the prefix it gets. They are collected from the request before
// the first byte of the answer is written and declared once, on the document
// element, so that an answer echoing N elements of one namespace names it once,
// not N times; an answer written in pieces shares one set. Namespaces with a fixed
// prefix ("DAV:", "Z", "A", "xml") and no namespace are never added. Reading is
// thread-safe; adding is not.
class Namespaces {
public:
    // Adds ns, unless it has a fixed prefix or is already there; prefixes are
    // "ns1", "ns2", ... in the order added.
    void add(std::string_view ns);
    // Adds the namespaces of element, of its attributes and of its descendants.
    void add_all(Element const& element);
    // The prefix of ns, or null when it was not added.
    std::string const* prefix(std::string_view ns) const;
    std::size_t size() const { return entries_.size(); }
    // " xmlns:<prefix>=\"<uri>\"" for each namespace, in the order added.
    void append_declarations(std::string& out) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Entry {
        std::string uri;
        std::string prefix;
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Markup written once and copied where needed, with the fixed namespaces it uses.
struct Fragment {
    std::string text;
    bool used_ms = false;
    bool used_apache = false;
};

// Writes elements into a body; the document element is added by finish.
class Writer {
public:
    // With namespaces, elements in those namespaces use their prefixes and the
    // document element declares them; namespaces must outlive the writer.
    explicit Writer(std::size_t reserve = 0, Namespaces const* namespaces = nullptr);
    // Writes into buffer (emptied first), keeping the room it already has.
    explicit Writer(std::string buffer, Namespaces const* namespaces = nullptr);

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
    // Text with many characters to escape goes out as CDATA, attribute values in
    // the quotes they need fewer escapes for: the copy is never much larger than
    // the markup it was read from.
    void copy(Element const& element);
    // What was written so far, every element closed, as a fragment; the writer is
    // left empty. A fragment carries no document: write it with a writer without
    // Namespaces, whose prefixes another document would not declare.
    Fragment take_fragment();
    // Appends a fragment as if its elements were written here.
    void fragment(Fragment const& f);
    // A line break between blocks (readability only).
    void newline() { body_.push_back('\n'); }
    // Bytes written into the body so far.
    std::size_t size() const { return body_.size(); }
    // The body, for markup a caller writes as is: whole elements whose prefixes are
    // fixed ones the root declares (see declare), text escaped with append_text.
    // For markup that is the same for every resource, this saves a writer call
    // per tag.
    std::string& markup() { return body_; }
    // Has the root declare ns, one of the fixed namespaces, whether or not an
    // element of it is written: a document sent in pieces declares on its root,
    // before the first piece, what every later piece may use.
    void declare(std::string_view ns);

    // The complete document: the XML declaration line, then <D:root> in "DAV:"
    // declaring "D", "Z" and "A" only when an element of theirs was written, and
    // the writer's namespaces, the body, and the end tag. The writer is empty
    // afterwards.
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
    // Appends the prefix for ns and ":" to body_ (nothing for no namespace). A
    // namespace neither fixed, nor in namespaces_, nor in scope yet gets a generated
    // prefix, whose declaration goes to pending_ for the start tag being written.
    void append_prefix(std::string_view ns);
    // Appends ="value" (or ='value' when that needs fewer escapes).
    void append_quoted(std::string_view value);
    // Appends copied character data: escaped, or as CDATA when that is shorter.
    void append_copied_text(std::string_view s);
    // Writes "<qname attributes declarations" and opens its scope.
    void open_tag(std::string_view ns, std::string_view name, std::span<Attribute const> attributes);

    std::string body_;
    Namespaces const* namespaces_ = nullptr;
    std::string pending_;
    std::vector<Scope> open_;
    std::vector<Declaration> declared_;
    bool used_ms_ = false;
    bool used_apache_ = false;
};

// A D:multistatus answer (RFC 4918 §13), written in one pass.
class Multistatus {
public:
    explicit Multistatus(std::size_t reserve = 0, Namespaces const* namespaces = nullptr) : w_(reserve, namespaces) {}
    explicit Multistatus(std::string buffer, Namespaces const* namespaces = nullptr)
        : w_(std::move(buffer), namespaces) {}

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

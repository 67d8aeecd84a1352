/*
 * Turns a request body into a tree of Element values, using expat's callbacks. parse() checks size
 * and encoding, then feeds the whole body to expat in one call; the handlers share a ParseState,
 * whose stack of open elements tells them where the next node belongs. A handler that refuses
 * something records the reason there and stops the parser, and parse() reports that reason ahead
 * of expat's own error. parse_body() sits in front for requests whose body may be blank.
 */
#include "webdav/xml_reader.hpp"

#include "util/utf8.hpp"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace webdav::xml {

namespace {

class XmlCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "webdav.xml"; }
    // The switch has no default, so a value outside the enumeration falls through to the last
    // return.
    std::string message(int ev) const override {
        switch (static_cast<XmlError>(ev)) {
        case XmlError::body_too_large: return "request body too large";
        case XmlError::malformed: return "malformed XML";
        case XmlError::forbidden_declaration: return "DOCTYPE or entity declaration refused";
        case XmlError::too_deep: return "XML nested too deeply";
        case XmlError::not_utf8: return "request body is not UTF-8";
        }
        return "unknown XML error";
    }
};

// expat reports a namespaced name as "<uri><sep><local>". A space cannot occur in
// a namespace URI, so it is a safe separator.
constexpr char ns_separator = ' ';

// Splits at the last separator, as a local name cannot contain a space: "DAV: prop" gives "DAV:"
// and "prop". A name without a separator is in no namespace.
void split_name(XML_Char const* full, std::string& ns, std::string& local) {
    std::string_view s(full);
    auto pos = s.rfind(ns_separator);
    if (pos == std::string_view::npos) {
        ns.clear();
        local.assign(s);
    } else {
        ns.assign(s.substr(0, pos));
        local.assign(s.substr(pos + 1));
    }
}

struct ParseState {
    XML_Parser parser = nullptr;
    Element root;                        // synthetic holder of the document element
    std::vector<Element*> stack;         // open elements, innermost last
    XmlError failure{};
    bool failed = false;

    // Only the first failure is kept. The stop is final, not a pause, and makes XML_Parse return
    // an error. Expat may still deliver a callback after it, such as the end of an empty element,
    // so the handlers test failed first.
    void fail(XmlError e) {
        if (!failed) {
            failed = true;
            failure = e;
        }
        XML_StopParser(parser, XML_FALSE);
    }
};

extern "C" void on_start(void* data, XML_Char const* name, XML_Char const** attrs) {
    auto* st = static_cast<ParseState*>(data);
    if (st->failed) return;
    // An element at level n finds n entries on the stack. If depth_limit were 3, the fourth level
    // would find 4 and be refused.
    if (st->stack.size() >= depth_limit + 1) {  // stack holds the synthetic root too
        st->fail(XmlError::too_deep);
        return;
    }
    // Children are only ever added to the innermost open element. If its container moves its
    // contents to grow, only closed siblings move, so the pointers on the stack stay valid.
    Element* parent = st->stack.back();
    Element& el = parent->children.emplace_back();
    split_name(name, el.ns, el.name);
    // The array holds names and values in turn and ends with a null name.
    for (auto a = attrs; a && a[0]; a += 2) {
        Attribute& at = el.attributes.emplace_back();
        split_name(a[0], at.ns, at.name);
        at.value = a[1];
    }
    st->stack.push_back(&el);
}

extern "C" void on_end(void* data, XML_Char const*) {
    auto* st = static_cast<ParseState*>(data);
    if (st->failed) return;
    st->stack.pop_back();
}

// Text is kept twice: joined in the element's own text, and as nodes among its children to
// preserve order. For "a<b/>c" the text is "ac" and the children are "a", b and "c". The chunk is
// not null-terminated, so len is needed.
extern "C" void on_text(void* data, XML_Char const* s, int len) {
    auto* st = static_cast<ParseState*>(data);
    if (st->failed || st->stack.size() < 2) return;  // text outside the document element
    Element* el = st->stack.back();
    std::string_view chunk(s, static_cast<std::size_t>(len));
    el->text.append(chunk);
    // expat may deliver one run of text in several calls: extend the last text node.
    if (!el->children.empty() && el->children.back().is_text())
        el->children.back().text.append(chunk);
    else
        el->children.emplace_back().text.assign(chunk);
}

// Expat calls this when the DOCTYPE begins, before it reads the declarations inside.
extern "C" void on_doctype(void* data, XML_Char const*, XML_Char const*, XML_Char const*, int) {
    static_cast<ParseState*>(data)->fail(XmlError::forbidden_declaration);
}

extern "C" void on_entity_decl(void* data, XML_Char const*, int, XML_Char const*, int, XML_Char const*,
                               XML_Char const*, XML_Char const*, XML_Char const*) {
    static_cast<ParseState*>(data)->fail(XmlError::forbidden_declaration);
}

extern "C" int on_external_entity(XML_Parser, XML_Char const*, XML_Char const*, XML_Char const*,
                                  XML_Char const*) {
    // Returning 0 makes expat fail with XML_ERROR_EXTERNAL_ENTITY_HANDLING: nothing is fetched.
    return 0;
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};

bool all_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

} // namespace

// Error categories are compared by address, so all callers must get this one object.
boost::system::error_category const& xml_category() noexcept {
    static XmlCategory const category;
    return category;
}

// Looks at direct children only and returns the first match. The pointer leads into this element
// and is valid only while its children are unchanged.
Element const* Element::find(std::string_view ns_uri, std::string_view local) const noexcept {
    for (auto const& c : children)
        if (c.is(ns_uri, local)) return &c;
    return nullptr;
}

std::vector<Element const*> Element::elements() const {
    std::vector<Element const*> out;
    for (auto const& c : children)
        if (!c.is_text()) out.push_back(&c);
    return out;
}

boost::system::result<Element> parse(std::string_view body) {
    if (body.size() > body_limit) return make_error_code(XmlError::body_too_large);
    if (!util::is_valid_utf8(body)) return make_error_code(XmlError::not_utf8);

    // The bytes were checked as UTF-8, so the parser is told so and ignores any
    // other encoding named in the XML declaration.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS("UTF-8", ns_separator));
    if (!parser) return make_error_code(XmlError::malformed);

    ParseState st;
    st.parser = parser.get();
    // The synthetic root is pushed first, so that on_start always finds a parent, even for the
    // document element.
    st.stack.push_back(&st.root);
    XML_SetUserData(parser.get(), &st);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
    XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    // The last argument marks the input as complete, so a body that breaks off inside an element
    // is an error.
    auto status = XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
    // Must come before the status check: a stopped parser also returns an error, and the specific
    // reason would be lost as "malformed".
    if (st.failed) return make_error_code(st.failure);
    if (status != XML_STATUS_OK) return make_error_code(XmlError::malformed);
    if (st.root.children.size() != 1 || st.root.children.front().is_text())
        return make_error_code(XmlError::malformed);
    return std::move(st.root.children.front());
}

// An empty or blank body is not an error but an empty optional, so callers can tell "nothing sent"
// from bad XML.
boost::system::result<std::optional<Element>> parse_body(std::string_view body) {
    if (all_space(body)) return std::optional<Element>{};
    auto tree = parse(body);
    if (!tree) return tree.error();
    return std::optional<Element>(std::move(*tree));
}

} // namespace webdav::xml

// The writer: namespace prefixes, elements, copies of parsed elements, and the
// document element around them.
#include "webdav/xml_writer.hpp"

namespace webdav::xml {

namespace {

constexpr std::string_view xml_ns = "http://www.w3.org/XML/1998/namespace";

bool has_fixed_prefix(std::string_view ns) {
    return ns.empty() || ns == dav_ns || ns == ms_ns || ns == apache_ns || ns == xml_ns;
}

} // namespace

void Namespaces::add(std::string_view ns) {
    if (has_fixed_prefix(ns) || index_.find(ns) != index_.end()) return;
    index_.emplace(std::string(ns), entries_.size());
    entries_.push_back({std::string(ns), "ns" + std::to_string(entries_.size() + 1)});
}

void Namespaces::add_all(Element const& element) {
    // Depth first, in document order, on a stack of its own.
    std::vector<Element const*> pending{&element};
    while (!pending.empty()) {
        Element const* e = pending.back();
        pending.pop_back();
        if (e->is_text()) continue;
        add(e->ns);
        for (auto const& a : e->attributes) add(a.ns);
        for (auto it = e->children.rbegin(); it != e->children.rend(); ++it) pending.push_back(&*it);
    }
}

std::string const* Namespaces::prefix(std::string_view ns) const {
    auto it = index_.find(ns);
    return it == index_.end() ? nullptr : &entries_[it->second].prefix;
}

void Namespaces::append_declarations(std::string& out) const {
    for (auto const& e : entries_) {
        out += " xmlns:";
        out += e.prefix;
        out += "=\"";
        append_attribute(out, e.uri);
        out += '"';
    }
}

Writer::Writer(std::size_t reserve, Namespaces const* namespaces) : namespaces_(namespaces) { body_.reserve(reserve); }

Writer::Writer(std::string buffer, Namespaces const* namespaces) : body_(std::move(buffer)), namespaces_(namespaces) {
    body_.clear();
}

bool Writer::append_fixed_prefix(std::string_view ns) {
    // An element in no namespace is written without a prefix: the writer never
    // declares a default namespace, so none is in scope.
    if (ns.empty()) return true;
    // Nearly every element is in "DAV:", most often named by the constant itself.
    if (ns.data() == dav_ns.data() || ns == dav_ns) {
        body_ += "D:";
        return true;
    }
    if (ns == ms_ns) {
        used_ms_ = true;
        body_ += "Z:";
        return true;
    }
    if (ns == apache_ns) {
        used_apache_ = true;
        body_ += "A:";
        return true;
    }
    if (ns == xml_ns) {
        body_ += "xml:";
        return true;
    }
    return false;
}

void Writer::append_prefix(std::string_view ns) {
    if (append_fixed_prefix(ns)) return;
    if (namespaces_) {
        if (auto const* p = namespaces_->prefix(ns)) {
            body_ += *p;
            body_.push_back(':');
            return;
        }
    }
    for (auto it = declared_.rbegin(); it != declared_.rend(); ++it) {
        if (it->uri == ns) {
            body_ += it->prefix;
            body_.push_back(':');
            return;
        }
    }
    // Numbered after the document's own, so that no generated prefix hides one.
    std::size_t planned = namespaces_ ? namespaces_->size() : 0;
    Declaration d{"ns" + std::to_string(planned + declared_.size() + 1), std::string(ns)};
    pending_ += " xmlns:";
    pending_ += d.prefix;
    pending_ += "=\"";
    append_attribute(pending_, ns);
    pending_ += '"';
    body_ += d.prefix;
    body_.push_back(':');
    declared_.push_back(std::move(d));
}

void Writer::open_tag(std::string_view ns, std::string_view name, std::span<Attribute const> attributes) {
    Scope scope{0, 0, declared_.size()};
    body_.push_back('<');
    scope.name_pos = body_.size();
    append_prefix(ns);
    body_ += name;
    scope.name_len = body_.size() - scope.name_pos;
    for (auto const& a : attributes) {
        body_.push_back(' ');
        append_prefix(a.ns);
        body_ += a.name;
        append_quoted(a.value);
    }
    body_ += pending_;
    pending_.clear();
    open_.push_back(scope);
}

void Writer::start(std::string_view ns, std::string_view name, std::span<Attribute const> attributes) {
    open_tag(ns, name, attributes);
    body_.push_back('>');
}

void Writer::end() {
    if (open_.empty()) return;
    Scope const& s = open_.back();
    // Room first, so that copying the name from body_ into itself is safe.
    body_.reserve(body_.size() + s.name_len + 3);
    body_ += "</";
    body_.append(body_, s.name_pos, s.name_len);
    body_.push_back('>');
    declared_.resize(s.declared);
    open_.pop_back();
}

void Writer::empty(std::string_view ns, std::string_view name) {
    // A fixed prefix needs no declaration and no scope: the tag is written as is.
    std::size_t mark = body_.size();
    body_.push_back('<');
    if (append_fixed_prefix(ns)) {
        body_ += name;
        body_ += "/>";
        return;
    }
    body_.resize(mark);
    open_tag(ns, name, {});
    body_ += "/>";
    declared_.resize(open_.back().declared);
    open_.pop_back();
}

void Writer::text(std::string_view s) { append_text(body_, s); }

void Writer::text_element(std::string_view ns, std::string_view name, std::string_view s) {
    // A fixed prefix needs no declaration and no scope: both tags are written here.
    std::size_t mark = body_.size();
    body_.push_back('<');
    if (append_fixed_prefix(ns)) {
        std::size_t qname = mark + 1;
        body_ += name;
        std::size_t qname_len = body_.size() - qname;
        body_.push_back('>');
        text(s);
        body_.reserve(body_.size() + qname_len + 3);
        body_ += "</";
        body_.append(body_, qname, qname_len);
        body_.push_back('>');
        return;
    }
    body_.resize(mark);
    start(ns, name);
    text(s);
    end();
}

void Writer::append_quoted(std::string_view value) {
    // XML 1.0 §2.3: a value may be delimited by either quote; the other one then
    // needs no escape. A value read from single quotes may hold many '"'.
    std::size_t quotes = 0, apostrophes = 0;
    for (char c : value) {
        quotes += c == '"';
        apostrophes += c == '\'';
    }
    if (quotes == 0 || quotes <= apostrophes) {
        body_ += "=\"";
        append_attribute(body_, value);
        body_.push_back('"');
        return;
    }
    body_ += "='";
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"') {
            append_attribute(body_, value.substr(run, i - run));
            body_.push_back('"');
            run = i + 1;
        } else if (value[i] == '\'') {
            append_attribute(body_, value.substr(run, i - run));
            body_ += "&apos;";
            run = i + 1;
        }
    }
    append_attribute(body_, value.substr(run));
    body_.push_back('\'');
}

void Writer::append_copied_text(std::string_view s) {
    // What escaping adds, against what a CDATA section costs: its 12 bytes of
    // markup, and 12 more for each "]]>", which must be split across two sections.
    // A carriage return or a control character cannot stand in CDATA.
    std::size_t escaped = 0, splits = 0;
    bool cdata_possible = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '<' || c == '>') escaped += 3;
        else if (c == '&') escaped += 4;
        else if (c < 0x20 && c != '\t' && c != '\n') cdata_possible = false;
        if (c == '>' && i >= 2 && s[i - 1] == ']' && s[i - 2] == ']') ++splits;
    }
    constexpr std::string_view open = "<![CDATA[", close = "]]>";
    if (!cdata_possible || escaped <= open.size() + close.size() + splits * 12) {
        append_text(body_, s);
        return;
    }
    body_ += open;
    std::size_t run = 0;
    for (auto pos = s.find(close); pos != std::string_view::npos; pos = s.find(close, pos + 1)) {
        // "]]" ends this section, ">" starts the next.
        body_.append(s.data() + run, pos + 2 - run);
        body_ += "]]><![CDATA[";
        run = pos + 2;
    }
    body_.append(s.data() + run, s.size() - run);
    body_ += close;
}

void Writer::copy(Element const& element) {
    if (element.is_text()) {
        append_copied_text(element.text);
        return;
    }
    if (element.children.empty()) {
        open_tag(element.ns, element.name, element.attributes);
        body_ += "/>";
        declared_.resize(open_.back().declared);
        open_.pop_back();
        return;
    }
    start(element.ns, element.name, element.attributes);
    for (auto const& child : element.children) copy(child);
    end();
}

Fragment Writer::take_fragment() {
    close_all();
    Fragment f{std::move(body_), used_ms_, used_apache_};
    body_.clear();
    used_ms_ = used_apache_ = false;
    return f;
}

void Writer::fragment(Fragment const& f) {
    // Generated prefixes in it are declared on its own elements; only the fixed
    // ones need the root's declarations.
    body_ += f.text;
    used_ms_ = used_ms_ || f.used_ms;
    used_apache_ = used_apache_ || f.used_apache;
}

void Writer::close_all() {
    while (!open_.empty()) end();
    declared_.clear();
}

void Writer::declare(std::string_view ns) {
    if (ns == ms_ns) used_ms_ = true;
    if (ns == apache_ns) used_apache_ = true;
}

std::string Writer::document_start(std::string_view root_name, bool used_ms, bool used_apache) const {
    std::string head;
    head.reserve(200 + (namespaces_ ? 80 * namespaces_->size() : 0));
    // The declaration names the encoding in lower case; fixed on purpose.
    head += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:";
    head += root_name;
    head += " xmlns:D=\"DAV:\"";
    if (used_apache) {
        head += " xmlns:A=\"";
        head += apache_ns;
        head += '"';
    }
    if (used_ms) {
        head += " xmlns:Z=\"";
        head += ms_ns;
        head += '"';
    }
    if (namespaces_) namespaces_->append_declarations(head);
    head += ">\n";
    return head;
}

std::string Writer::finish(std::string_view root_name) {
    close_all();
    std::string head = document_start(root_name, used_ms_, used_apache_);
    // The root element goes around the body in place: a large multistatus is moved
    // within its own buffer, never copied into a second one.
    body_.reserve(body_.size() + head.size() + root_name.size() + 8);
    body_.insert(0, head);
    body_ += "</D:";
    body_ += root_name;
    body_ += ">\n";
    std::string out = std::move(body_);
    body_.clear();
    used_ms_ = used_apache_ = false;
    return out;
}

std::vector<std::string> Writer::finish_pieces(std::string_view root_name, std::span<Writer* const> parts) {
    // Generated prefixes are declared on the element that uses them, so a closed
    // part carries its own declarations; only the root's fixed ones are shared.
    close_all();
    bool used_ms = used_ms_, used_apache = used_apache_;
    for (Writer* p : parts) {
        p->close_all();
        used_ms = used_ms || p->used_ms_;
        used_apache = used_apache || p->used_apache_;
    }
    std::vector<std::string> out;
    out.reserve(parts.size() + 3);
    out.push_back(document_start(root_name, used_ms, used_apache));
    out.push_back(std::move(body_));
    for (Writer* p : parts) {
        out.push_back(std::move(p->body_));
        p->body_.clear();
        p->used_ms_ = p->used_apache_ = false;
    }
    std::string tail = "</D:";
    tail += root_name;
    tail += ">\n";
    out.push_back(std::move(tail));
    body_.clear();
    used_ms_ = used_apache_ = false;
    return out;
}

} // namespace webdav::xml

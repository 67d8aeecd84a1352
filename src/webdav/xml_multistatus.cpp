// The multistatus answer and the fixed documents the engine sends.
#include "webdav/xml_writer.hpp"

#include "util/http_status.hpp"

namespace webdav::xml {

std::string status_line(unsigned status) {
    std::string out = "HTTP/1.1 ";
    out += std::to_string(status);
    out.push_back(' ');
    out += util::reason_phrase(status);
    return out;
}

std::vector<std::string> Multistatus::finish_pieces(std::span<Multistatus* const> parts) {
    std::vector<Writer*> writers;
    writers.reserve(parts.size());
    for (auto* p : parts) writers.push_back(&p->w_);
    return w_.finish_pieces("multistatus", writers);
}

void Multistatus::begin_response(std::string_view href) {
    w_.start(dav_ns, "response");
    w_.text_element(dav_ns, "href", href);
}

void Multistatus::begin_propstat() {
    w_.start(dav_ns, "propstat");
    w_.start(dav_ns, "prop");
}

void Multistatus::end_propstat(unsigned code) {
    w_.end();  // D:prop
    w_.text_element(dav_ns, "status", status_line(code));
    w_.end();  // D:propstat
}

void Multistatus::status(unsigned code) { w_.text_element(dav_ns, "status", status_line(code)); }

void Multistatus::end_response() {
    w_.end();
    w_.newline();
}

std::string propfind_finite_depth_body() {
    // Fixed text: one line each for the declaration, D:error and its child.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<D:error xmlns:D=\"DAV:\">\n"
           "<D:propfind-finite-depth/>\n"
           "</D:error>\n";
}

} // namespace webdav::xml

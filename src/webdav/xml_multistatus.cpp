// The multistatus answer and the fixed documents the engine sends.
#include "webdav/xml_writer.hpp"

#include "util/http_status.hpp"

#include <charconv>

namespace webdav::xml {

void append_status_line(std::string& out, unsigned status) {
    char digits[12];
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    out.append("HTTP/1.1 ");
    out.append(digits, end);
    out.push_back(' ');
    out.append(util::reason_phrase(status));
}

std::string status_line(unsigned status) {
    std::string out;
    append_status_line(out, status);
    return out;
}

std::vector<std::string> Multistatus::finish_pieces(std::span<Multistatus* const> parts) {
    std::vector<Writer*> writers;
    writers.reserve(parts.size());
    for (auto* p : parts) writers.push_back(&p->w_);
    return w_.finish_pieces("multistatus", writers);
}

// The structure around the properties is written as markup: its elements are all
// in "DAV:", whose prefix every document declares, and a listing writes it for
// every member.

void Multistatus::begin_response(std::string_view href) {
    auto& out = w_.markup();
    out.append("<D:response><D:href>");
    append_text(out, href);
    out.append("</D:href>");
}

void Multistatus::begin_propstat() { w_.markup().append("<D:propstat><D:prop>"); }

void Multistatus::end_propstat(unsigned code) {
    w_.markup().append("</D:prop>");
    status(code);
    w_.markup().append("</D:propstat>");
}

void Multistatus::status(unsigned code) {
    auto& out = w_.markup();
    out.append("<D:status>");
    append_status_line(out, code);
    out.append("</D:status>");
}

void Multistatus::end_response() { w_.markup().append("</D:response>\n"); }

std::string propfind_finite_depth_body() {
    // Fixed text: one line each for the declaration, D:error and its child.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<D:error xmlns:D=\"DAV:\">\n"
           "<D:propfind-finite-depth/>\n"
           "</D:error>\n";
}

} // namespace webdav::xml

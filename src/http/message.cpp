#include "http/message.hpp"

namespace http {

Response plain_text(Status status, std::string_view text) {
    Response r(status);
    r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body = std::string(text);
    return r;
}

} // namespace http

/*
 * Carries a failure from its source to an HTTP answer. An errno becomes a StorageError, error
 * codes keep their origin in their category, and failure_status picks the status and whether the
 * connection must close. failure_response turns that pair into a response without a body.
 * apply_client_quirks works on a response whose status is already set, so it has to run after the
 * response is built.
 */
#include "webdav/status.hpp"

#include "webdav/resource_path.hpp"
#include "webdav/storage.hpp"

#include <boost/system/errc.hpp>

#include <cerrno>

namespace webdav {

namespace {

class StorageCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "webdav.storage"; }
    std::string message(int ev) const override {
        switch (static_cast<StorageError>(ev)) {
        case StorageError::not_found: return "not found";
        case StorageError::permission_denied: return "permission denied";
        case StorageError::exists: return "already exists";
        case StorageError::not_directory: return "not a directory";
        case StorageError::is_directory: return "is a directory";
        case StorageError::not_empty: return "directory not empty";
        case StorageError::no_space: return "no space left";
        case StorageError::name_too_long: return "name too long";
        case StorageError::loop: return "too many links";
        case StorageError::escapes_root: return "path leaves the root";
        case StorageError::not_supported: return "operation not supported";
        case StorageError::io_error: return "input/output error";
        case StorageError::timed_out: return "timed out";
        case StorageError::other: return "storage failure";
        }
        // Only for numbers outside the enumeration, which an error code can carry because it
        // stores a plain int.
        return "storage error";
    }
};

class DavCategory final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "webdav"; }
    std::string message(int ev) const override {
        switch (static_cast<DavError>(ev)) {
        case DavError::unknown_method: return "method not implemented";
        case DavError::bad_request: return "bad request";
        case DavError::bad_xml: return "malformed request XML";
        case DavError::not_utf8: return "request text is not UTF-8";
        case DavError::too_large: return "request too large";
        case DavError::body_mismatch: return "body length differs from the announced one";
        case DavError::collection_get: return "GET on a collection";
        case DavError::transport: return "request body could not be read";
        }
        return "webdav error";
    }
};

} // namespace

// failure_status recognises storage errors by comparing with this object, so there must be exactly
// one.
boost::system::error_category const& storage_category() noexcept {
    static StorageCategory const category;
    return category;
}
error_code make_error_code(StorageError e) noexcept { return {static_cast<int>(e), storage_category()}; }

boost::system::error_category const& dav_category() noexcept {
    static DavCategory const category;
    return category;
}
boost::system::error_code make_error_code(DavError e) noexcept { return {static_cast<int>(e), dav_category()}; }

// Folds errno values into the few cases that get different answers. The result is never
// not_directory: ENOTDIR means that something along the path is a file, so nothing can exist at
// the full path, and it counts as not_found.
StorageError storage_error_from_errno(int err) noexcept {
    switch (err) {
    case ENOENT:
    case ENOTDIR: return StorageError::not_found;
    case EACCES:
    case EPERM:
    case EROFS: return StorageError::permission_denied;
    case EEXIST: return StorageError::exists;
    case EISDIR: return StorageError::is_directory;
    case ENOTEMPTY: return StorageError::not_empty;
    case ENOSPC:
    case EDQUOT: return StorageError::no_space;
    case ENAMETOOLONG: return StorageError::name_too_long;
    case ELOOP: return StorageError::loop;
    // Linux openat2 reports EXDEV when a lookup confined beneath a directory would leave it.
    case EXDEV: return StorageError::escapes_root;
    case EOPNOTSUPP:
    case ENOSYS: return StorageError::not_supported;
    case EIO: return StorageError::io_error;
    case ETIMEDOUT: return StorageError::timed_out;
    // Any unlisted number, 0 included, ends up here and is answered with 500 by failure_status.
    default: return StorageError::other;
    }
}

// Expects a real failure: a default-constructed code matches no case and falls through to 502. The
// category is tested before the value because the enumerations are numbered independently, so the
// same number can mean different things. The second member of each result tells whether the
// connection is closed after the answer. For example, ENOENT becomes not_found, which gives 404 on
// a connection that stays open.
FailureStatus failure_status(boost::system::error_code ec) noexcept {
    if (ec.category() == storage_category()) {
        switch (static_cast<StorageError>(ec.value())) {
        case StorageError::not_found: return {404, false};
        case StorageError::permission_denied: return {403, false};
        // RFC 4918 §9.3.1 prescribes 405 for MKCOL on a resource that already exists. The generic
        // file_exists condition further down gives 409 instead.
        case StorageError::exists: return {405, false};
        // A missing or non-collection parent is a conflict (RFC 4918 §9.7.1, §9.3.1).
        case StorageError::not_directory: return {409, false};
        case StorageError::is_directory: return {405, false};
        case StorageError::not_empty: return {409, false};
        // 507 is Insufficient Storage, defined by WebDAV for a server that cannot store what the
        // request needs.
        case StorageError::no_space: return {507, true};
        case StorageError::name_too_long: return {414, true};
        case StorageError::loop: return {508, true};
        case StorageError::escapes_root: return {403, false};
        case StorageError::not_supported: return {501, true};
        case StorageError::io_error: return {502, true};
        case StorageError::timed_out: return {504, true};
        case StorageError::other: return {500, true};
        }
        // Each category ends in its own fallback, so a value outside its enumeration never reaches
        // the generic conditions below.
        return {500, true};
    }
    if (ec.category() == path_category()) {
        switch (static_cast<PathError>(ec.value())) {
        case PathError::bad_character:
        case PathError::bad_segment: return {400, true};
        case PathError::above_root: return {403, true};
        case PathError::outside_mount: return {404, true};
        // RFC 4918 §9.8.5: a destination on another server.
        case PathError::other_server: return {502, false};
        }
        return {400, true};
    }
    if (ec.category() == dav_category()) {
        switch (static_cast<DavError>(ec.value())) {
        case DavError::unknown_method: return {501, true};
        case DavError::bad_request: return {400, true};
        case DavError::bad_xml: return {400, true};
        case DavError::not_utf8: return {415, false};
        case DavError::too_large: return {413, true};
        case DavError::body_mismatch: return {400, true};
        case DavError::collection_get: return {405, true};
        case DavError::transport: return {502, true};
        }
        return {400, true};
    }
    // Input/output errors of other layers (the connection): by their kind.
    namespace errc = boost::system::errc;
    // These compare against portable conditions rather than exact codes, so an ENOENT from the
    // system category matches whatever its platform number is.
    if (ec == errc::no_such_file_or_directory) return {404, true};
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted) return {403, true};
    if (ec == errc::file_exists) return {409, true};
    if (ec == errc::timed_out) return {504, true};
    // Whatever is still unmatched, such as a reset connection, is treated as a failure of the
    // transport.
    return {502, true};
}

// Content-Length 0 marks the end of the answer, so the client can send its next request on a
// connection that stays open.
Response status_response(unsigned status, bool close) {
    Response r;
    r.status = status;
    r.headers.set("Content-Length", "0");
    // The header tells the client and the close field records the same decision in the response;
    // the two must agree.
    if (close) r.headers.set("connection", "close");
    r.close = close;
    return r;
}

// For example, DavError::too_large gives 413 with "connection: close", while
// StorageError::permission_denied gives 403 and leaves the connection open.
Response failure_response(boost::system::error_code ec) {
    auto fs = failure_status(ec);
    return status_response(fs.status, fs.close);
}

// Keeps Microsoft clients from caching a 404, which could otherwise hide a resource created
// shortly afterwards. Other statuses and other clients, including those sending no user agent, get
// the response unchanged.
void apply_client_quirks(Response& response, util::HeaderList const& request_headers) {
    if (response.status != 404) return;
    auto ua = request_headers.get("user-agent");
    // Case-sensitive on purpose: the Windows mini-redirector writes it this way.
    if (!ua || ua->find("Microsoft") == std::string_view::npos) return;
    response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
    response.headers.set("Pragma", "no-cache");
    response.headers.set("Expires", "0");
    // A Vary of "*" matches no later request, so a stored copy cannot be reused without asking the
    // server again.
    response.headers.set("Vary", "*");
}

} // namespace webdav

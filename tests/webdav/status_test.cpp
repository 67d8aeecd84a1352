/*
 * Checks how failures turn into HTTP answers: errno values into storage errors, error codes into a
 * status plus a decision to close the connection, and extra headers on a 404 for one family of
 * clients. The first two steps chain: ENOSPC becomes no_space, which is answered with 507 and a
 * close. The functions are called directly, so no socket or file system is involved.
 */
#include "webdav/resource_path.hpp"
#include "webdav/status.hpp"
#include "webdav/storage.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <cerrno>

using namespace webdav;

namespace {

// The category of the code matters, not just its meaning. A missing file reported by storage is
// 404 and keeps the connection, while the transport's no_such_file_or_directory is 404 and closes
// it; likewise "exists" is 405 from storage but 409 from the transport.
TEST(StatusTable, FailureToStatusAndClose) {
    namespace errc = boost::system::errc;
    struct Case {
        char const* name;
        // One type holds codes from several enums, since each converts to an error_code with its
        // own category.
        boost::system::error_code ec;
        unsigned status;
        bool close;
    };
    Case const cases[] = {
        {"unknown method", DavError::unknown_method, 501, true},
        {"bad character", PathError::bad_character, 400, true},
        {"undecodable segment", PathError::bad_segment, 400, true},
        {"malformed XML", DavError::bad_xml, 400, true},
        {"above the root", PathError::above_root, 403, true},
        {"not UTF-8", DavError::not_utf8, 415, false},
        {"not found keeps the connection", StorageError::not_found, 404, false},
        {"permission keeps the connection", StorageError::permission_denied, 403, false},
        {"exists keeps the connection", StorageError::exists, 405, false},
        {"storage full", StorageError::no_space, 507, true},
        {"path too long", StorageError::name_too_long, 414, true},
        {"request too large", DavError::too_large, 413, true},
        {"loop", StorageError::loop, 508, true},
        {"not supported", StorageError::not_supported, 501, true},
        {"other storage failure", StorageError::other, 500, true},
        {"storage input/output error", StorageError::io_error, 502, true},
        {"GET on a collection", DavError::collection_get, 405, true},
        {"transport not found", errc::make_error_code(errc::no_such_file_or_directory), 404, true},
        {"transport permission", errc::make_error_code(errc::permission_denied), 403, true},
        {"transport exists", errc::make_error_code(errc::file_exists), 409, true},
        {"transport timed out", errc::make_error_code(errc::timed_out), 504, true},
        {"transport other", errc::make_error_code(errc::connection_reset), 502, true},
        {"other server", PathError::other_server, 502, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = failure_status(c.ec);
        EXPECT_EQ(fs.status, c.status);
        EXPECT_EQ(fs.close, c.close);
        // The finished response must agree with failure_status on both status and close.
        auto r = failure_response(c.ec);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.close, c.close);
        EXPECT_EQ(r.headers.get("Content-Length").value_or(""), "0");
        // "none" stands for a missing header: a response that keeps the connection carries no
        // Connection header at all.
        EXPECT_EQ(r.headers.get("connection").value_or("none"), c.close ? "close" : "none");
        EXPECT_TRUE(r.body.empty());
    }
}

// Several errno values share one kind: ENOTDIR counts as not_found just like ENOENT, and EROFS as
// permission_denied. EBUSY has no kind of its own and lands on other, which the table above
// answers with 500.
TEST(StatusTable, ErrnoMapping) {
    struct Case {
        int err;
        StorageError kind;
    };
    Case const cases[] = {
        {ENOENT, StorageError::not_found},        {ENOTDIR, StorageError::not_found},
        {EACCES, StorageError::permission_denied}, {EPERM, StorageError::permission_denied},
        {EROFS, StorageError::permission_denied}, {EEXIST, StorageError::exists},
        {ENOSPC, StorageError::no_space},         {EDQUOT, StorageError::no_space},
        {ENAMETOOLONG, StorageError::name_too_long}, {ELOOP, StorageError::loop},
        {EXDEV, StorageError::escapes_root},      {EIO, StorageError::io_error},
        {EOPNOTSUPP, StorageError::not_supported}, {EBUSY, StorageError::other},
    };
    for (auto const& c : cases) {
        // Rows have no name, so the errno number identifies a failing one.
        SCOPED_TRACE(c.err);
        EXPECT_EQ(storage_error_from_errno(c.err), c.kind);
    }
}

// Both conditions must hold: a Windows agent with 403 gets nothing, nor does curl with 404. The
// agent match respects case, so "microsoft-webdav" is not recognised.
TEST(StatusTable, MicrosoftNoCacheOn404Only) {
    struct Case {
        char const* name;
        char const* agent;
        unsigned status;
        bool quirks;
    };
    Case const cases[] = {
        {"Windows 404", "Microsoft-WebDAV-MiniRedir/10.0.19045", 404, true},
        {"other client 404", "curl/8.0", 404, false},
        {"case-sensitive match", "microsoft-webdav", 404, false},
        {"Windows 403", "Microsoft-WebDAV-MiniRedir/10.0", 403, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        util::HeaderList req;
        req.add("User-Agent", c.agent);
        Response r = status_response(c.status);
        apply_client_quirks(r, req);
        // Where quirks is false, the expected "" means the header is absent. Where it is true, the
        // four headers together keep caches from reusing the 404, which could otherwise hide a
        // resource created shortly after.
        EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), c.quirks ? "no-store, no-cache, must-revalidate" : "");
        EXPECT_EQ(r.headers.get("Pragma").value_or(""), c.quirks ? "no-cache" : "");
        EXPECT_EQ(r.headers.get("Expires").value_or(""), c.quirks ? "0" : "");
        EXPECT_EQ(r.headers.get("Vary").value_or(""), c.quirks ? "*" : "");
    }
}

} // namespace

#include "main/routes.hpp"

#include "assets/handlers.hpp"
#include "dav/dav_handler.hpp"
#include "fileapi/file_api.hpp"
#include "http/router.hpp"
#include "rpc/rpc_handler.hpp"

namespace server {

http::Handler build_router(std::shared_ptr<app::AppState const> state) {
    using http::Verb;
    auto bind = [state](auto fn) {
        return [state, fn](http::Request& request) { return fn(*state, request); };
    };

    auto router = std::make_shared<http::Router>();
    // Exact paths, matched byte for byte on the raw path.
    router->route("/", {Verb::get}, "GET,HEAD", bind(assets::file_browser_page));
    router->route("/editor", {Verb::get}, "GET,HEAD", bind(assets::file_browser_page));
    router->route("/edit", {Verb::get}, "GET,HEAD", bind(assets::single_file_page));
    router->route("/rpc", {Verb::post}, "POST", bind(rpc::rpc_handler));
    // The editor's file endpoints, only when asked for; otherwise they fall through.
    // They serve the storage the engine serves.
    if (state->file_api) {
        std::shared_ptr<webdav::Storage> storage = state->storage;
        auto bind_storage = [state, storage](auto fn) {
            return [state, storage, fn](http::Request& request) { return fn(*state, storage.get(), request); };
        };
        router->route("/api/files", {Verb::get}, "GET,HEAD", bind_storage(fileapi::file_listing));
        router->route("/api/file", {Verb::get, Verb::post}, "GET,HEAD,POST", bind_storage(fileapi::file_content));
    }

    // The WebDAV mount. Its OPTIONS answer (from the cross-origin layer) also
    // announces WebDAV, which clients require before they use a share (RFC 4918 §10.1).
    http::Fields dav_options;
    dav_options.set("DAV", "1, 2");
    dav_options.set("MS-Author-Via", "DAV");
    router->mount("/dav", bind(dav::dav_handler), std::move(dav_options));

    router->fallback(bind(assets::asset_fallback));

    return [router](http::Request& request) { return (*router)(request); };
}

} // namespace server

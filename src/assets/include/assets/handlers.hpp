#pragma once
// The page and asset handlers: the two fixed pages and the fallback that serves an
// embedded file by the name in the request path.
#include "app/app_state.hpp"
#include "assets/embedded_assets.hpp"
#include "http/message.hpp"

#include "http/handler.hpp"

#include <optional>
#include <string_view>

namespace assets {

// The status and headers of every asset response: 200, Content-Type (the media type
// of `name`), then Cache-Control "public, max-age=3600", and no validator.
http::Response asset_response_head(std::string_view name);

// A 200 response for the asset `name` of store: the head of asset_response_head,
// prepared once per asset with the layers' headers (http::PreparedHead) and kept by
// the store, and the plain bytes as a static body (no copy). Nothing when the store
// has no such asset. When the asset's
// stored stream is damaged, writes "Compiled `Deflate` buffer was corrupted: " and
// the decoder's description to standard error and returns a response that must not
// reach the client: close is set and its streamed body fails on the first read.
std::optional<http::Response> serve_asset(EmbeddedAssets const& store, std::string_view name);
// The same over the process-wide store.
std::optional<http::Response> serve_asset(std::string_view name);

// A fixed page: the asset page_name, or 404 "Editor not found" when the store lacks it.
http::Response page_response(EmbeddedAssets const& store, std::string_view page_name);

// The fallback for a request path (no query): every leading "/" removed, an empty
// name meaning "index.html"; 400 "Invalid path" for a name containing "..", 404
// "Not found" for a name the store lacks, the asset otherwise.
http::Response fallback_response(EmbeddedAssets const& store, std::string_view path);

// The route handlers. Each first checks the client address (gate::client_allowed)
// and answers 403 "Access denied" to a refused client; none reads the request body
// or any request header. They always answer and never throw, and they answer at
// once (http::SyncHandler): nothing in them waits.
http::Response file_browser_page(app::AppState const& state, http::Request& request);
http::Response single_file_page(app::AppState const& state, http::Request& request);
http::Response asset_fallback(app::AppState const& state, http::Request& request);

} // namespace assets

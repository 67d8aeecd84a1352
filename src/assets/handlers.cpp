#include "assets/handlers.hpp"

#include "gate/client_allowed.hpp"

#include <cstdio>
#include <memory>
#include <string>

namespace assets {

namespace {

// The body of a request that met a damaged asset: the first read fails, so the
// connection is closed without a response.
class FailingSource final : public util::BodySource {
public:
    explicit FailingSource(boost::system::error_code ec) : ec_(ec) {}
    boost::system::result<std::size_t> read(std::span<char>) override { return ec_; }

private:
    boost::system::error_code ec_;
};

http::Response internal_fault(boost::system::error_code ec) {
    // The text is fixed on purpose: it is the server's one diagnostic for a damaged build.
    std::string line = "Compiled `Deflate` buffer was corrupted: " + ec.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);

    http::Response r(http::Status::internal_server_error);
    r.close = true;
    r.body = http::StreamBody{std::make_unique<FailingSource>(ec), std::nullopt};
    return r;
}

} // namespace

http::Response asset_response_head(std::string_view name) {
    // Content-Type, then Cache-Control: the order is fixed. No validator, no
    // Content-Encoding, no Accept-Ranges: the whole body is always sent.
    http::Response r(http::Status::ok);
    r.headers.set(http::bhttp::field::content_type, EmbeddedAssets::media_type(name));
    r.headers.set(http::bhttp::field::cache_control, "public, max-age=3600");
    return r;
}

std::optional<http::Response> serve_asset(EmbeddedAssets const& store, std::string_view name) {
    // Look the name up; a miss is not an error of this function.
    auto found = store.find(name);
    if (!found) {
        if (found.error() == asset_error::not_found) return std::nullopt;
        return internal_fault(found.error());
    }

    // The head is the same for every request of the asset: built once (with the
    // layers' headers) and then sent as it is.
    http::Response r(http::Status::ok);
    r.prepared = &store.prepared_head(found->index, [](std::string_view n) {
        return http::PreparedHead(asset_response_head(n));
    });
    r.body = http::StaticBody{found->bytes};
    return r;
}

std::optional<http::Response> serve_asset(std::string_view name) {
    return serve_asset(EmbeddedAssets::embedded(), name);
}

http::Response page_response(EmbeddedAssets const& store, std::string_view page_name) {
    if (auto r = serve_asset(store, page_name)) return std::move(*r);
    return http::plain_text(http::Status::not_found, "Editor not found");
}

http::Response fallback_response(EmbeddedAssets const& store, std::string_view path) {
    // Every leading "/" goes, not only the first; nothing else is normalised or decoded.
    auto first = path.find_first_not_of('/');
    std::string_view name = first == std::string_view::npos ? std::string_view{} : path.substr(first);
    if (name.empty()) name = "index.html";

    // ".." anywhere is refused, even where it names no parent folder ("a..b").
    if (name.find("..") != std::string_view::npos) return http::plain_text(http::Status::bad_request, "Invalid path");

    if (auto r = serve_asset(store, name)) return std::move(*r);
    return http::plain_text(http::Status::not_found, "Not found");
}

http::Response file_browser_page(app::AppState const& state, http::Request& request) {
    if (!gate::client_allowed(state, request.peer)) return http::plain_text(http::Status::forbidden, "Access denied");
    return page_response(EmbeddedAssets::embedded(), "index.html");
}

http::Response single_file_page(app::AppState const& state, http::Request& request) {
    if (!gate::client_allowed(state, request.peer)) return http::plain_text(http::Status::forbidden, "Access denied");
    return page_response(EmbeddedAssets::embedded(), "index2.html");
}

http::Response asset_fallback(app::AppState const& state, http::Request& request) {
    if (!gate::client_allowed(state, request.peer)) return http::plain_text(http::Status::forbidden, "Access denied");
    return fallback_response(EmbeddedAssets::embedded(), request.path());
}

} // namespace assets

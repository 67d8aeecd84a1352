#include "http/router.hpp"

#include "http/layers.hpp"

#include <algorithm>

namespace http {

void Router::route(std::string path, std::initializer_list<Verb> methods, std::string allow, Handler handler) {
    routes_.push_back({std::move(path), std::vector<Verb>(methods), std::move(allow), std::move(handler)});
}

void Router::mount(std::string prefix, Handler handler, Fields options_headers) {
    mount_prefix_ = std::move(prefix);
    mount_handler_ = std::move(handler);
    mount_options_headers_ = std::move(options_headers);
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }

Router::Route const* Router::find_route(std::string_view path) const {
    for (auto const& r : routes_)
        if (r.path == path) return &r;
    return nullptr;
}

bool Router::in_mount(std::string_view path) const {
    if (mount_prefix_.empty() || !path.starts_with(mount_prefix_)) return false;
    auto rest = path.substr(mount_prefix_.size());
    return rest.empty() || rest.front() == '/';
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
    auto path = request.path();
    Route const* route = find_route(path);
    bool mounted = !route && in_mount(path);

    Response response;
    if (request.method() == Verb::options) {
        // The cross-origin layer answers OPTIONS itself; the route's Allow is still added.
        response = cors_preflight();
        if (route && response.headers.find(bhttp::field::allow) == response.headers.end())
            response.headers.set(bhttp::field::allow, route->allow);
        if (mounted)
            for (auto const& f : mount_options_headers_) response.headers.insert(f.name_string(), f.value());
    } else {
        if (route) {
            Verb m = request.method();
            bool served = std::find(route->methods.begin(), route->methods.end(), m) != route->methods.end() ||
                          (m == Verb::head &&
                           std::find(route->methods.begin(), route->methods.end(), Verb::get) != route->methods.end());
            if (served) {
                response = co_await route->handler(request);
            } else {
                response = Response(Status::method_not_allowed);
                response.body = std::string();
            }
            if (!served && response.headers.find(bhttp::field::allow) == response.headers.end())
                response.headers.set(bhttp::field::allow, route->allow);
        } else if (mounted) {
            response = co_await mount_handler_(request);
        } else if (fallback_) {
            response = co_await fallback_(request);
        } else {
            response = plain_text(Status::not_found, "Not found");
        }
        // A prepared head carries both layers' headers already (PreparedHead adds them
        // with these same functions): it goes out as it is.
        if (response.prepared) co_return response;
        add_cors_headers(response);
    }
    add_frame_headers(response);
    co_return response;
}

} // namespace http
